// The servers a download tries: the build's own, and the deployment's
// backup when the build's is the deployment's main server. Kept apart from
// the transfer so that a build's settings can be read without a network.

#include "Downloader.h"

#include "model/Baked.h"

QString Downloader::defaultMain()
{
    return QString::fromUtf8(Baked::mainServer);
}

QString Downloader::defaultBackup()
{
    return QString::fromUtf8(Baked::backupServer);
}

QStringList Downloader::servers()
{
    static const QStringList list = serversFor(QString::fromUtf8(Baked::server), defaultMain(), defaultBackup());
    return list;
}

QStringList Downloader::serversFor(const QString& server, const QString& main, const QString& backup)
{
    if (server == main && !backup.isEmpty())
        return {server, backup};
    return {server};
}
