#pragma once

#include "setup/Installer.h"
#include "setup/SetupPage.h"

#include <QString>

// The build's settings (Baked) as the values the host's parts take, and
// the ones in use: the build's unless a test has put its own in.

// What the loader is told about the deployment it fetches the core from.
struct LoaderSettings {
    QString server;      // base URL of the main server
    QString cert;        // PEM of its certificate
    QString releaseKey;  // Ed25519 public key of core releases, base64
    QString platform;

    static LoaderSettings baked();
    // What the configuration carries.
    static LoaderSettings& active();
};

// Where installations download from and what they must get; the download
// folder is left empty, for the model to give its own.
InstallSettings bakedInstallSettings();
// What installations and the prerequisite checks use.
InstallSettings& activeInstallSettings();

// What the setup page names.
SetupNames bakedSetupNames();
