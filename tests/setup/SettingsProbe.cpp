// Prints what a build's settings became, as JSON on standard output: the
// servers the downloader tries, its default pair, and the loader text the
// host's boot stream carries. test_build_settings.py reads it from builds
// it configures itself.

#include "baked/Baked.h"
#include "baked/DownloadServers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main()
{
    const auto loader =
        QByteArray::fromBase64Encoding(QByteArray(Baked::loader), QByteArray::AbortOnBase64DecodingErrors);
    const QJsonObject out{
        {"servers", QJsonArray::fromStringList(bakedDownloadServers())},
        {"main", QString::fromUtf8(Baked::mainServer)},
        {"backup", QString::fromUtf8(Baked::backupServer)},
        {"server", QString::fromUtf8(Baked::server)},
        {"cert", QString::fromUtf8(Baked::cert)},
        {"loader", loader ? QString::fromUtf8(*loader) : QString()},
    };
    const QByteArray json = QJsonDocument(out).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    return loader ? 0 : 1;
}
