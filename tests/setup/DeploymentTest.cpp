#include "model/Baked.h"
#include "setup/Downloader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

// Host and loader describe the same deployment: the downloader's default
// pair is the loader's BACKUP table, and the build's default server is its main.
TEST(Deployment, HostAndLoaderAgree)
{
    QProcess python;
    python.start(ORVIK_TEST_PYTHON,
                 {"-I", "-c",
                  "import importlib.util as u, json, sys\n"
                  "spec = u.spec_from_file_location('orvik_loader', sys.argv[1])\n"
                  "m = u.module_from_spec(spec)\n"
                  "spec.loader.exec_module(m)\n"
                  "print(json.dumps({'main': m.MAIN_SERVER, 'backup': m.BACKUP_SERVER, 'table': m.BACKUP}))\n",
                  ORVIK_SOURCE_DIR "/loader/orvik_loader.py"});
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(30000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QJsonObject loader = QJsonDocument::fromJson(python.readAllStandardOutput()).object();

    EXPECT_EQ(loader["main"].toString(), Downloader::defaultMain);
    EXPECT_EQ(loader["backup"].toString(), Downloader::defaultBackup);
    const QJsonObject table = loader["table"].toObject();
    EXPECT_EQ(table[Downloader::defaultMain].toString(), Downloader::defaultBackup);
    EXPECT_EQ(table[Downloader::defaultBackup].toString(), Downloader::defaultMain);
    EXPECT_EQ(table.size(), 2);
}
