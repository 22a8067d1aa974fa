#pragma once

#include "setup/Installer.h"
#include "setup/SetupPage.h"

#include <QString>

// The build's settings (Baked) as the values the host's parts take. Each
// part is handed its values; tests hand in their own.

// What the loader is told about the deployment it fetches the core from.
struct LoaderSettings {
    QString server;      // base URL of the main server
    QString cert;        // PEM of its certificate
    QString releaseKey;  // Ed25519 public key of core releases, base64
    QString platform;

    static LoaderSettings baked();
};

// Where installations download from and what they must get; the download
// folder is left empty, for the model to give its own.
InstallSettings bakedInstallSettings();

// What the setup page names.
SetupNames bakedSetupNames();

// Everything a Model works with.
struct ModelSettings {
    LoaderSettings loader;
    InstallSettings install;  // the installations' and the prerequisite checks'
    SetupNames names;
    QString emulatorPage;  // https address of the emulator's download page

    static ModelSettings baked();
};
