// What the loader needs on this computer: the runtime, its libraries, the emulator.

#include "Installer.h"

#include "model/Model.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Where the emulator may be installed, in the order they are looked at.
QStringList emulatorLocations()
{
    return {
        QStringLiteral("/Applications/MuMuPlayer Pro.app"),
        QStringLiteral("/Applications/MuMuPlayer.app"),
        QDir::homePath() + QStringLiteral("/mumu/MuMuPlayer Pro.app"),
    };
}

}  // namespace

QString Model::stamp(const QString& part, const QString& sha) const
{
    return runtime() + QStringLiteral("/.orvik-") + part + QLatin1Char('-') + sha.left(16);
}

bool Model::havePython() const
{
    const QFileInfo interpreter(python());
    return interpreter.isFile() && interpreter.isExecutable()
        && QFileInfo::exists(stamp(QStringLiteral("python"), InstallSettings::active().pythonSha));
}

bool Model::haveLibs() const
{
    return havePython() && QFileInfo::exists(stamp(QStringLiteral("libs"), InstallSettings::active().libsSha));
}

bool Model::haveMuMu() const
{
    const QStringList locations = emulatorLocations();
    return std::any_of(locations.cbegin(), locations.cend(),
                       [](const QString& location) { return QFileInfo::exists(location); });
}
