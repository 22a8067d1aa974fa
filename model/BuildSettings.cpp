#include "BuildSettings.h"

#include "baked/Baked.h"
#include "baked/DownloadServers.h"
#include "setup/Certificate.h"

#include <QDir>

namespace {

// The emulator the core plays in. Its site and download page are settings
// of the build; its name and the places it installs itself in are the
// vendor's.
const char emulatorName[] = "MuMu Player Pro";

QStringList emulatorPlaces()
{
    return {
        QStringLiteral("/Applications/MuMuPlayer Pro.app"),
        QStringLiteral("/Applications/MuMuPlayer.app"),
        QDir::homePath() + QStringLiteral("/mumu/MuMuPlayer Pro.app"),
    };
}

}  // namespace

LoaderSettings LoaderSettings::baked()
{
    // A source that does not decode goes out as an empty chunk; the
    // interpreter then runs nothing and its exit shows the error.
    const auto source =
        QByteArray::fromBase64Encoding(QByteArray(Baked::loader), QByteArray::AbortOnBase64DecodingErrors);
    return LoaderSettings{source ? *source : QByteArray(), QString::fromUtf8(Baked::server),
                          QString::fromUtf8(Baked::cert), QString::fromUtf8(Baked::releaseKey),
                          QString::fromUtf8(Baked::platform)};
}

std::optional<QByteArray> bakedPinnedCertificate()
{
    return certificateDer(QByteArray(Baked::cert));
}

InstallSettings bakedInstallSettings()
{
    // A certificate that does not decode pins nothing: no address is accepted.
    const Downloader::Settings download{bakedDownloadServers(),
                                        bakedPinnedCertificate().value_or(QByteArray()),
                                        QString::fromUtf8(Baked::platform),
                                        QString(),
                                        Downloader::stallTimeout,
                                        QByteArray(Baked::downloadCap).toLongLong()};
    return InstallSettings{download, QString::fromUtf8(Baked::pythonSha), QString::fromUtf8(Baked::libsSha),
                           QString::fromUtf8(Baked::pythonVersion)};
}

SetupNames bakedSetupNames()
{
    return SetupNames{QString::fromUtf8(Baked::pythonVersion), QString::fromUtf8(Baked::emulatorSite),
                      QString::fromUtf8(Baked::platform), QString::fromUtf8(emulatorName)};
}

ModelSettings ModelSettings::baked()
{
    return ModelSettings{LoaderSettings::baked(), bakedInstallSettings(), bakedSetupNames(),
                         QString::fromUtf8(Baked::emulatorPage), emulatorPlaces()};
}
