// Kept apart from the rest of the build's settings so that what a build's
// settings became can be read without the host.

#include "DownloadServers.h"

#include "Baked.h"

QStringList downloadServers(const QString& server, const QString& main, const QString& backup)
{
    if (server == main && !backup.isEmpty())
        return {server, backup};
    return {server};
}

QStringList bakedDownloadServers()
{
    static const QStringList list = downloadServers(
        QString::fromUtf8(Baked::server), QString::fromUtf8(Baked::mainServer), QString::fromUtf8(Baked::backupServer));
    return list;
}
