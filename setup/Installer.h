#pragma once

#include "Downloader.h"
#include "SetupPart.h"

#include <QString>

#include <functional>

// What installing a part relies on: where the archives come from, the
// digests they must have and the runtime's X.Y.
struct InstallSettings {
    Downloader::Settings download;
    QString pythonSha;
    QString libsSha;
    QString pythonVersion;

    QString sha(SetupPart part) const { return part == SetupPart::python ? pythonSha : libsSha; }
};

// How an installation tells whoever shows it how it goes. Every call comes
// on the thread that began it: busy(true), error("") and status lines while
// it runs; at its end error (the failure's line, or empty), status(""),
// busy(false) and last done(), once what it installed is on the disk.
struct InstallReport {
    std::function<void(bool running)> busy;
    std::function<void(const QString& line)> status;
    std::function<void(const QString& line)> error;
    std::function<void()> done;
};

// Installs one part into the runtime folder: downloads its archive, checks
// its digest, unpacks it and makes its stamp. The runtime is unpacked
// beside the runtime folder and then replaces it as a whole, the libraries
// and every stamp going with the old one; a failure leaves the old folder
// as it was. The libraries are unpacked over what site-packages
// holds. The network is asynchronous on the calling thread (the main
// thread); hashing and extraction run on a worker thread, whose results
// come back to the calling thread.
void installPart(SetupPart part, const InstallSettings& settings, const QString& runtime, InstallReport report);

// Where downloads go when the settings name no folder: a folder of the
// install folder, which only this user can reach (a shared temporary
// folder would let another user's file of the same name block them).
QString downloadFolder(const QString& root);

// Where a part's tree ends up: the runtime folder for the runtime, its
// site-packages folder for the libraries.
QString installFolder(const QString& runtime, SetupPart part, const QString& pythonVersion);

// The setup page's status line while a download runs: W and E in bytes,
// E = 0 when the size is not known. A word that names no part reads as
// the libraries.
QString downloadingStatus(const QString& part, double written, double expected);
