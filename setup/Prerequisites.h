#pragma once

#include <QString>
#include <QStringList>

// What the loader needs on this computer, as files and folders: the
// runtime's interpreter with the stamps of its installed parts, and the
// emulator.

// The empty file whose presence says that a part was installed from the
// archive with this digest: in the runtime folder, named after the part and
// the digest's first 16 digits.
QString stampFile(const QString& runtime, const QString& part, const QString& sha);

// Whether the interpreter is an executable file (a folder or a file without
// the executable bit is none).
bool interpreterPresent(const QString& python);

// Whether a part's stamp stands: an empty regular file made after its files
// reached the disk. Anything else at its path (a folder, say) is no stamp.
bool stampPresent(const QString& stamp);

// Whether the emulator is installed in one of the places it goes: whether
// any of these paths exists, looked at in order.
bool emulatorPresent(const QStringList& locations);
