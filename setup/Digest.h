#pragma once

#include <QString>

// The SHA-256 digest of a file's whole content as 64 lower-case hexadecimal
// digits, computed in one pass of reads through a small buffer. A file that
// cannot be read counts as empty.
QString sha256Hex(const QString& path);
