#pragma once

#include "setup/Installer.h"
#include "setup/SetupPage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The build's settings (Baked) as the values the host's parts take. Each
// part is handed its values; tests hand in their own.

// The loader as the host starts it: its source, and what it is told about
// the deployment it fetches the core from.
struct LoaderSettings {
    QByteArray source;   // the loader's source, the boot stream's first chunk
    QString server;      // base URL of the main server
    QString cert;        // PEM of its certificate
    QString releaseKey;  // Ed25519 public key of core releases, base64
    QString platform;

    static LoaderSettings baked();
};

// The DER bytes of the build's server certificate, none when it does not decode.
std::optional<QByteArray> bakedPinnedCertificate();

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
    QString emulatorPage;           // https address of the emulator's download page
    QStringList emulatorLocations;  // where the emulator may be installed, in the order they are looked at

    static ModelSettings baked();
};
