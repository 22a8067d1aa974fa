/*
 * Answers from the file system at each call, keeping no state; stampFile only builds a path.
 */
#include "Prerequisites.h"

#include <QFileInfo>

#include <algorithm>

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
    // QFileInfo follows links, so isFile() alone would also accept a link that points to a regular
    // file.
    return info.isFile() && !info.isSymLink();
}

bool emulatorPresent(const QStringList& locations)
{
    return std::any_of(locations.cbegin(), locations.cend(),
                       [](const QString& location) { return QFileInfo::exists(location); });
}
