#pragma once

#include <QString>

// The error codes the host raises. A failure carries its code as a plain
// number (Downloader::Failure::code), so the constants convert to int. The
// host shows "Error " and the number alone: what a code means, in the
// user's words, is the loader's help text of that number.
struct ErrorCode {
    enum : int {
        TooManyRequests = 124,  // the last server answered 429
        Unreachable = 131,      // no server reached: no connection, a refused certificate, a stall
        ServerRefusal = 132,    // the last server answered another status, or not in HTTP
        BadArchive = 133,       // past the size cap, or not of the expected digest
        NotWritten = 134,       // the download or the installation could not be written or unpacked
        LoaderStopped = 136,    // the loader could not be started or ended unexpectedly
    };

    // The line the host shows for a code: "Error " and the code in decimal.
    static QString text(int code);
};
