#include "Servers.h"

#include "setup/Downloader.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    bool reported = false;
    int calls = 0;
    Downloader::Result result;
    QList<QPair<double, double>> progress;
};

// A body of its own for each test: random enough that a stale file cannot pass.
QString body(const QString& folder, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((qint64(i) * 7919 + size) % 251);
    const QString file = folder + "/body.bin";
    writeBytes(file, bytes);
    return file;
}

class DownloaderTest : public ::testing::Test {
protected:
    Downloader::Settings settings(const QStringList& servers, const QByteArray& cert = Certs::get().pem("self"))
    {
        return Downloader::Settings{servers, cert, "linux", folder.path(), 5000};
    }

    Outcome download(const Downloader::Settings& s, const QString& part = "python")
    {
        auto outcome = std::make_shared<Outcome>();
        auto* downloader = new Downloader(
            part,
            [outcome](const Downloader::Result& result) {
                outcome->reported = true;
                outcome->calls++;
                outcome->result = result;
            },
            [outcome](double w, double e) { outcome->progress << qMakePair(w, e); }, s);
        downloader->start();
        EXPECT_TRUE(waitFor([&] { return outcome->reported; }));
        QTest::qWait(50);  // a second report would come now
        return *outcome;
    }

    QString downloadFile(const QString& part = "python") const
    {
        return Downloader::downloadFile(folder.path(), part);
    }

    QTemporaryDir folder;
};

}  // namespace

TEST(Downloader, ServersOfTheBuild)
{
    const QString main = Downloader::defaultMain, backup = Downloader::defaultBackup;
    EXPECT_EQ(Downloader::serversFor(main, main, backup), (QStringList{main, backup}));
    EXPECT_EQ(Downloader::serversFor("https://127.0.0.1:8443", main, backup), (QStringList{"https://127.0.0.1:8443"}));
    EXPECT_EQ(Downloader::serversFor(main + "/", main, backup), (QStringList{main + "/"}));
    EXPECT_EQ(QString(Downloader::defaultMain), "https://api.orvik.test");
    EXPECT_EQ(QString(Downloader::defaultBackup), "https://backup.orvik.test");
}

TEST(Downloader, AddressesAndNames)
{
    for (const char* host : {"127.0.0.1", "::1", "10.0.0.1"})
        EXPECT_TRUE(Downloader::isAddress(host)) << host;
    for (const char* host : {"localhost", "api.orvik.test", "fe80::a", "127.0.0.1x"})
        EXPECT_FALSE(Downloader::isAddress(host)) << host;
    // Any character with the numeric property counts, as for the platform it was written for.
    EXPECT_TRUE(Downloader::isAddress(QString::fromUtf8("\u0661\u0662\u0667.0.0.1")));
}

TEST_F(DownloaderTest, FailoverAndCodes)
{
    const QString file = body(folder.path(), 100000);
    struct Case {
        const char* name;
        QStringList modes;  // one server each; "unreachable" for none
        int code;           // 0: the body is delivered
    };
    const QList<Case> cases{
        {"404 then 200", {"status:404", "ok"}, 0},
        {"503 twice", {"status:503", "status:503"}, 132},
        {"unreachable then 429", {"unreachable", "status:429"}, 124},
        {"200 then never tried", {"ok", "status:503"}, 0},
        {"one server, 429", {"status:429"}, 124},
        {"one server, 500", {"status:500"}, 132},
        {"one server, dropped", {"drop"}, 131},
        {"one server, unreachable", {"unreachable"}, 131},
        {"429 then dropped", {"status:429", "drop"}, 131},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Server>> servers;
        QStringList urls;
        for (const QString& mode : c.modes) {
            if (mode == "unreachable") {
                urls << Server::unreachable();
                continue;
            }
            servers.push_back(Server::double_(mode, file));
            ASSERT_TRUE(servers.back());
            urls << servers.back()->url();
        }
        writeBytes(downloadFile(), "left from an earlier run");
        const Outcome outcome = download(settings(urls));
        EXPECT_EQ(outcome.calls, 1);
        if (c.code) {
            EXPECT_EQ(outcome.result, Downloader::Result(Downloader::Failure{c.code}));
        } else {
            ASSERT_EQ(outcome.result, Downloader::Result(downloadFile()));
            EXPECT_EQ(readBytes(downloadFile()), readBytes(file));
        }
        // No server is asked twice.
        for (const auto& server : servers)
            EXPECT_LE(server->requests().size(), 1);
        // No attempt leaves its partial file behind.
        EXPECT_TRUE(QDir(folder.path()).entryList({"*.part"}, QDir::Files).isEmpty());
        QFile::remove(downloadFile());
    }
}

TEST_F(DownloaderTest, RequestAndSecondServerUntouched)
{
    const QString file = body(folder.path(), 1000);
    auto first = Server::double_("ok", file);
    auto second = Server::double_("ok", file);
    ASSERT_TRUE(first && second);
    const Outcome outcome = download(settings({first->url(), second->url()}), "libs");
    EXPECT_EQ(outcome.result, Downloader::Result(downloadFile("libs")));
    EXPECT_EQ(first->requests(), (QStringList{"/runtime?platform=linux&part=libs"}));
    EXPECT_TRUE(second->requests().isEmpty());
}

TEST_F(DownloaderTest, StalledTransferIsAFailedConnection)
{
    const QString file = body(folder.path(), 200000);
    auto stalled = Server::double_("stall", file);
    auto good = Server::double_("ok", file);
    ASSERT_TRUE(stalled && good);
    Downloader::Settings s = settings({stalled->url()});
    s.stallMs = 300;
    EXPECT_EQ(download(s).result, Downloader::Result(Downloader::Failure{131}));

    // A stall moves on to the next server like any failed connection.
    s.servers << good->url();
    EXPECT_EQ(download(s).result, Downloader::Result(downloadFile()));
}

TEST_F(DownloaderTest, AddressesMustPresentTheBuildsCertificate)
{
    const QString file = body(folder.path(), 1000);
    auto pinned = Server::double_("ok", file, "self");
    auto other = Server::double_("ok", file, "other");
    auto issued = Server::double_("ok", file, "named");
    ASSERT_TRUE(pinned && other && issued);

    // Exactly the build's certificate, self-signed: accepted.
    EXPECT_EQ(download(settings({pinned->url()})).result, Downloader::Result(downloadFile()));
    // Another certificate: refused, and the next server is tried.
    EXPECT_EQ(download(settings({other->url()})).result, Downloader::Result(Downloader::Failure{131}));
    EXPECT_EQ(download(settings({other->url(), pinned->url()})).result, Downloader::Result(downloadFile()));
    EXPECT_TRUE(other->requests().isEmpty());

    // A chain the standard verification accepts is still refused at an address.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = saved;
    trusting.addCaCertificates(Certs::get().ca());
    QSslConfiguration::setDefaultConfiguration(trusting);
    EXPECT_EQ(download(settings({issued->url()})).result, Downloader::Result(Downloader::Failure{131}));
    EXPECT_EQ(download(settings({issued->url()}, Certs::get().pem("named"))).result,
              Downloader::Result(downloadFile()));
    QSslConfiguration::setDefaultConfiguration(saved);
    EXPECT_TRUE(issued->requests().size() == 1);

    // A build certificate that does not decode refuses every address.
    QByteArray broken = Certs::get().pem("self");
    broken.replace('\n', "\r\n");
    EXPECT_EQ(download(settings({pinned->url(), pinned->url()}, broken)).result,
              Downloader::Result(Downloader::Failure{131}));
}

TEST_F(DownloaderTest, NamesGetTheStandardVerification)
{
    const QString file = body(folder.path(), 1000);
    auto issued = Server::double_("ok", file, "named");
    auto pinned = Server::double_("ok", file, "self");
    ASSERT_TRUE(issued && pinned);

    // Without the test's authority trusted, the name's chain does not verify.
    EXPECT_EQ(download(settings({issued->url("localhost")})).result, Downloader::Result(Downloader::Failure{131}));

    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = saved;
    trusting.addCaCertificates(Certs::get().ca());
    QSslConfiguration::setDefaultConfiguration(trusting);
    // The build's certificate plays no part for a name: neither a wrong one...
    EXPECT_EQ(download(settings({issued->url("localhost")}, "not a certificate")).result,
              Downloader::Result(downloadFile()));
    // ...nor the very certificate the name's server presents, when no authority vouches for it.
    EXPECT_EQ(download(settings({pinned->url("localhost")})).result, Downloader::Result(Downloader::Failure{131}));
    QSslConfiguration::setDefaultConfiguration(saved);
}

TEST_F(DownloaderTest, ProgressOfTheCurrentAttempt)
{
    const QString file = body(folder.path(), 300000);
    auto sized = Server::double_("ok", file);
    auto unsized = Server::double_("nolength", file);
    auto failing = Server::double_("status:404", file);
    ASSERT_TRUE(sized && unsized && failing);

    Outcome outcome = download(settings({sized->url()}));
    ASSERT_FALSE(outcome.progress.isEmpty());
    EXPECT_EQ(outcome.progress.last(), qMakePair(300000.0, 300000.0));
    for (const auto& [written, expected] : outcome.progress)
        EXPECT_EQ(expected, 300000.0);

    outcome = download(settings({unsized->url()}));
    ASSERT_FALSE(outcome.progress.isEmpty());
    EXPECT_EQ(outcome.progress.last(), qMakePair(300000.0, 0.0));
    for (int i = 1; i < outcome.progress.size(); ++i)
        EXPECT_GT(outcome.progress[i].first, outcome.progress[i - 1].first);
    for (const auto& [written, expected] : outcome.progress)
        EXPECT_EQ(expected, 0.0);

    // What the failed attempt wrote does not carry into the next one's figures.
    outcome = download(settings({failing->url(), sized->url()}));
    ASSERT_FALSE(outcome.progress.isEmpty());
    EXPECT_EQ(outcome.progress.last(), qMakePair(300000.0, 300000.0));
}

TEST_F(DownloaderTest, SpecialUseNamesAreNeverLookedUp)
{
    EXPECT_TRUE(Downloader::isSpecialUse("api.orvik.test"));
    EXPECT_TRUE(Downloader::isSpecialUse("Backup.Orvik.TEST."));
    EXPECT_FALSE(Downloader::isSpecialUse("localhost"));
    EXPECT_FALSE(Downloader::isSpecialUse("contest.example.com"));
    EXPECT_EQ(download(settings({"https://api.orvik.test"})).result, Downloader::Result(Downloader::Failure{131}));
    const QString file = body(folder.path(), 1000);
    auto server = Server::double_("ok", file);
    ASSERT_TRUE(server);
    EXPECT_EQ(download(settings({"https://api.orvik.test", server->url()})).result,
              Downloader::Result(downloadFile()));
}
