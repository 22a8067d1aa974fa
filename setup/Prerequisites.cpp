#include "Prerequisites.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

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

QString stampFile(const QString& runtime, const QString& part, const QString& sha)
{
    return runtime + QStringLiteral("/.orvik-") + part + QLatin1Char('-') + sha.left(16);
}

bool interpreterPresent(const QString& python)
{
    const QFileInfo interpreter(python);
    return interpreter.isFile() && interpreter.isExecutable();
}

bool stampPresent(const QString& stamp)
{
    const QFileInfo info(stamp);
    return info.isFile() && !info.isSymLink();
}

bool emulatorPresent()
{
    const QStringList locations = emulatorLocations();
    return std::any_of(locations.cbegin(), locations.cend(),
                       [](const QString& location) { return QFileInfo::exists(location); });
}
