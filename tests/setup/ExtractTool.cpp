// orvik-extract ARCHIVE DEST: unpacks a ZIP archive with the host's own
// extraction, for Python tests that must see a tree exactly as the host
// leaves it. DEST is made when missing. Exits 0 when unpacked, 1 when the
// extraction failed (one line on standard error says so), 2 on bad usage.

#include "setup/Extract.h"

#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvik-extract ARCHIVE DEST\n");
        return 2;
    }
    const QString archive = QFile::decodeName(argv[1]), destination = QFile::decodeName(argv[2]);
    if (!QDir().mkpath(destination)) {
        std::fprintf(stderr, "orvik-extract: cannot make the folder %s\n", argv[2]);
        return 1;
    }
    if (!extractZip(archive, destination)) {
        std::fprintf(stderr, "orvik-extract: %s: refused or damaged, or a file could not be written\n", argv[1]);
        return 1;
    }
    return 0;
}
