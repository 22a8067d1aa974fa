// What the loader needs on this computer, as the model sees it: the
// runtime, its libraries and the emulator, with the install settings in use.

#include "Model.h"

#include "BuildSettings.h"

#include "setup/Prerequisites.h"

QString Model::stamp(const QString& part, const QString& sha) const
{
    return stampFile(runtime(), part, sha);
}

bool Model::havePython() const
{
    return interpreterPresent(python())
        && stampPresent(stamp(QStringLiteral("python"), activeInstallSettings().pythonSha));
}

bool Model::haveLibs() const
{
    return havePython() && stampPresent(stamp(QStringLiteral("libs"), activeInstallSettings().libsSha));
}

bool Model::haveMuMu() const
{
    return emulatorPresent();
}
