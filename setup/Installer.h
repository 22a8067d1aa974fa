#pragma once

#include "Downloader.h"

#include <QString>

// What installing a part relies on: where the archives come from, the
// digests they must have and the runtime's X.Y. The build's settings are
// baked(); active() is what the installer and the prerequisite checks use,
// the build's unless a test has put its own in.
struct InstallSettings {
    Downloader::Settings download;
    QString pythonSha;
    QString libsSha;
    QString pythonVersion;

    static InstallSettings baked();
    static InstallSettings& active();

    QString sha(const QString& part) const { return part == QLatin1String("python") ? pythonSha : libsSha; }
};

// Where downloads go when the settings name no folder: a folder of the
// install folder, which only this user can reach (a shared temporary
// folder would let another user's file of the same name block them).
QString downloadFolder(const QString& root);

// The folder a part is unpacked into: the runtime folder for "python",
// its site-packages folder for anything else.
QString installFolder(const QString& runtime, const QString& part, const QString& pythonVersion);

// The setup page's status line while a download runs: W and E in bytes,
// E = 0 when the size is not known.
QString downloadingStatus(const QString& part, double written, double expected);
