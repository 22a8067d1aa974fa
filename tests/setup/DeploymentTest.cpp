#include "host/Sandbox.h"
#include "model/Baked.h"
#include "setup/Downloader.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

// Host and loader describe the same deployment: the downloader's default
// pair is the loader's BACKUP table, and the build's default server is its main.
TEST(Deployment, HostAndLoaderAgree)
{
    const auto output = withLoader("import json\n"
                                   "print(json.dumps({'main': loader.MAIN_SERVER, 'backup': loader.BACKUP_SERVER,"
                                   " 'table': loader.BACKUP}))\n");
    ASSERT_TRUE(output);
    const QJsonObject loader = QJsonDocument::fromJson(*output).object();

    EXPECT_EQ(loader["main"].toString(), Downloader::defaultMain);
    EXPECT_EQ(loader["backup"].toString(), Downloader::defaultBackup);
    const QJsonObject table = loader["table"].toObject();
    EXPECT_EQ(table[Downloader::defaultMain].toString(), Downloader::defaultBackup);
    EXPECT_EQ(table[Downloader::defaultBackup].toString(), Downloader::defaultMain);
    EXPECT_EQ(table.size(), 2);
}
