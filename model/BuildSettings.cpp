#include "BuildSettings.h"

#include "Model.h"

#include "baked/Baked.h"
#include "baked/DownloadServers.h"

LoaderSettings LoaderSettings::baked()
{
    return LoaderSettings{QString::fromUtf8(Baked::server), QString::fromUtf8(Baked::cert),
                          QString::fromUtf8(Baked::releaseKey), QString::fromUtf8(Baked::platform)};
}

InstallSettings bakedInstallSettings()
{
    // A certificate that does not decode pins nothing: no address is accepted.
    const Downloader::Settings download{bakedDownloadServers(),
                                        Model::pinnedCertificate().value_or(QByteArray()),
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
                      QString::fromUtf8(Baked::platform)};
}

ModelSettings ModelSettings::baked()
{
    return ModelSettings{LoaderSettings::baked(), bakedInstallSettings(), bakedSetupNames(),
                         QString::fromUtf8(Baked::emulatorPage)};
}
