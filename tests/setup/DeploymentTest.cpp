/*
 * Checks the choice of download servers on fixed addresses, then on the values baked into the
 * build. For the latter it decodes the embedded loader into a temporary file, has Python import it
 * and print its server constants as JSON, and compares these with the host's own.
 */
#include "support/Sandbox.h"
#include "baked/Baked.h"
#include "baked/DownloadServers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(Deployment, ServersOfTheBuild)
{
    const QString main = "https://api.orvik.test", backup = "https://backup.orvik.test";
    EXPECT_EQ(downloadServers(main, main, backup), (QStringList{main, backup}));
    EXPECT_EQ(downloadServers("https://127.0.0.1:8443", main, backup), (QStringList{"https://127.0.0.1:8443"}));
    // The match is on the exact text: with a trailing slash the address no longer equals main, so
    // it stands alone without the backup.
    EXPECT_EQ(downloadServers(main + "/", main, backup), (QStringList{main + "/"}));
    EXPECT_EQ(downloadServers(main, main, ""), (QStringList{main}));
}

// Host and loader describe the same deployment: the loader the host embeds
// carries the build's pair in its BACKUP table and SERVER_NAMES, and the
// downloader tries that pair when the build's server is the main one.
TEST(Deployment, HostAndEmbeddedLoaderAgree)
{
    const auto source = QByteArray::fromBase64Encoding(QByteArray(Baked::loader));
    ASSERT_TRUE(source);
    QTemporaryDir dir;
    const QString embedded = dir.filePath("orvik_loader.py");
    QFile file(embedded);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*source);
    // Closing flushes the buffered bytes, so that Python reads the whole file.
    file.close();

    // The script prints one JSON object and nothing else: output that does not parse as a whole
    // would leave the object below empty.
    const auto output = withLoader("import json, importlib.util as u\n"
                                   "spec = u.spec_from_file_location('embedded', '"
                                   + embedded
                                   + "')\n"
                                     "e = u.module_from_spec(spec)\n"
                                     "spec.loader.exec_module(e)\n"
                                     "print(json.dumps({'main': e.MAIN_SERVER, 'backup': e.BACKUP_SERVER,"
                                     " 'table': e.BACKUP, 'names': e.SERVER_NAMES}))\n");
    ASSERT_TRUE(output);
    const QJsonObject loader = QJsonDocument::fromJson(*output).object();

    const QString main = QString::fromUtf8(Baked::mainServer), backup = QString::fromUtf8(Baked::backupServer);
    EXPECT_EQ(loader["main"].toString(), main);
    EXPECT_EQ(loader["backup"].toString(), backup);
    const QJsonObject table = loader["table"].toObject();
    EXPECT_EQ(table[main].toString(), backup);
    EXPECT_EQ(table[backup].toString(), main);
    // With the two lookups above, a size of 2 rules out further entries, and also a main equal to
    // backup, which would collapse into one key.
    EXPECT_EQ(table.size(), 2);
    EXPECT_EQ(loader["names"].toArray(), (QJsonArray{main, backup}));
    if (QString::fromUtf8(Baked::server) == main)
        EXPECT_EQ(bakedDownloadServers(), (QStringList{main, backup}));
    else
        EXPECT_EQ(bakedDownloadServers(), (QStringList{QString::fromUtf8(Baked::server)}));
}
