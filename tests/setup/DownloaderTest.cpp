#include "support/Sanitizers.h"
#include "support/Servers.h"

#include "CaseName.h"

#include "setup/Downloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

long peakMemoryKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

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
    Downloader::Settings settings(const QStringList& servers, const QByteArray& pinned = Certs::get().der("self"))
    {
        return Downloader::Settings{servers, pinned, ORVIK_TEST_PLATFORM, folder.path(), 5000};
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

    QString downloadFile(const QString& part = "python") const { return Downloader::downloadFile(folder.path(), part); }

    QTemporaryDir folder;
};

}  // namespace

TEST(Downloader, WhatADeclaredLengthDecides)
{
    struct Case {
        qint64 declared, cap, free;
        int code;
    };
    for (const Case& c : {Case{-1, 10, 5, 0}, Case{10, 10, 10, 0}, Case{11, 10, 100, 133}, Case{11, 100, 10, 134},
                          Case{11, 10, 5, 133}, Case{11, 0, -1, 0}, Case{1000, 0, 999, 134}}) {
        SCOPED_TRACE(testing::Message() << c.declared << " " << c.cap << " " << c.free);
        EXPECT_EQ(Downloader::refusedLength(c.declared, c.cap, c.free), c.code);
    }
    EXPECT_EQ(Downloader::failureCode(429, true), 124);
    EXPECT_EQ(Downloader::failureCode(407, true), 132);
    EXPECT_EQ(Downloader::failureCode(0, true), 131);
    EXPECT_EQ(Downloader::failureCode(0, false), 132);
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

namespace {

// One attempt per server, in order, until one delivers: what the download
// reports for each set of servers.
struct FailoverCase {
    const char* name;
    QStringList modes;  // one server each; "unreachable" for none
    int code;           // 0: the body is delivered
};

void PrintTo(const FailoverCase& c, std::ostream* os)
{
    *os << c.name;
}

const FailoverCase failoverCases[]{
    {"404 then 200", {"status:404", "ok"}, 0},
    {"503 twice", {"status:503", "status:503"}, 132},
    {"unreachable then 429", {"unreachable", "status:429"}, 124},
    {"200 then never tried", {"ok", "status:503"}, 0},
    {"one server, 429", {"status:429"}, 124},
    {"one server, 500", {"status:500"}, 132},
    {"one server, dropped", {"drop"}, 131},
    {"one server, unreachable", {"unreachable"}, 131},
    {"429 then dropped", {"status:429", "drop"}, 131},
    {"407 then 200", {"status:407", "ok"}, 0},
    // Whatever Qt makes of a status, an answer that came is an answer.
    {"one server, 201", {"status:201"}, 132},
    {"one server, 301 going nowhere", {"status:301"}, 132},
    {"one server, 400", {"status:400"}, 132},
    {"one server, 401", {"status:401"}, 132},
    {"one server, 403", {"status:403"}, 132},
    {"one server, 404", {"status:404"}, 132},
    {"one server, 407", {"status:407"}, 132},
    {"one server, 418", {"status:418"}, 132},
    {"one server, 451", {"status:451"}, 132},
    {"unreachable then 418", {"unreachable", "status:418"}, 132},
    {"one server, 503", {"status:503"}, 132},
    {"one server, 599", {"status:599"}, 132},
};

class DownloaderFailover : public DownloaderTest, public ::testing::WithParamInterface<FailoverCase> { };

}  // namespace

TEST_P(DownloaderFailover, FailoverAndCodes)
{
    const FailoverCase& c = GetParam();
    const QString file = body(folder.path(), 100000);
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

// No prefix: a case runs as DownloaderFailover.FailoverAndCodes/one_server_418, under Downloader*.
INSTANTIATE_TEST_SUITE_P(, DownloaderFailover, ::testing::ValuesIn(failoverCases),
                         [](const ::testing::TestParamInfo<FailoverCase>& test) { return caseName(test.param.name); });

// Size bounds: the cap ends a body that cannot be the archive (the next
// server is asked, as for any fault of a server's), a declared length the
// folder has no room for ends the download at once (the backup's would not
// fit either), and a long download goes to disk as it comes: the host's
// memory does not grow with it.
TEST_F(DownloaderTest, SizeBounds)
{
    const QString file = body(folder.path(), 1000);
    auto endless = Server::double_("bigchunks:300");
    auto declared = Server::double_("big:3");
    auto vast = Server::double_("claims:1000000000000000");
    auto good = Server::double_("ok", file);
    ASSERT_TRUE(endless && declared && vast && good);

    Downloader::Settings capped = settings({endless->url()});
    capped.capBytes = 2 << 20;
    Outcome outcome = download(capped);
    EXPECT_EQ(outcome.result, Downloader::Result(Downloader::Failure{133}));
    ASSERT_FALSE(outcome.progress.isEmpty());
    EXPECT_LE(outcome.progress.last().first, double(capped.capBytes));
    capped.servers = {declared->url(), good->url()};
    outcome = download(capped);
    EXPECT_EQ(outcome.result, Downloader::Result(downloadFile()));
    for (const auto& [written, expected] : outcome.progress)
        EXPECT_EQ(expected, 1000.0) << "nothing of the declared 3 MB was written";

    Downloader::Settings roomless = settings({vast->url(), good->url()});
    EXPECT_EQ(download(roomless).result, Downloader::Result(Downloader::Failure{134}));
    EXPECT_TRUE(good->requests().size() == 1) << "the backup is not asked after a local fault";
    EXPECT_TRUE(QDir(folder.path()).entryList({"orvik-*"}, QDir::Files).isEmpty());

    // 300 MB through to the end.
    auto big = Server::double_("big:300");
    ASSERT_TRUE(big);
    const long before = peakMemoryKb();
    outcome = download(settings({big->url()}));
    const long grown = peakMemoryKb() - before;
    RecordProperty("peak_memory_growth_kb", int(grown));
    ASSERT_EQ(outcome.result, Downloader::Result(downloadFile()));
    EXPECT_EQ(QFileInfo(downloadFile()).size(), 300 << 20);
#if !ORVIK_ADDRESS_SANITIZER
    EXPECT_LT(grown, 64 * 1024) << "KB more at the peak";
#endif
    QFile::remove(downloadFile());
}

TEST_F(DownloaderTest, RequestAndSecondServerUntouched)
{
    const QString file = body(folder.path(), 1000);
    auto first = Server::double_("ok", file);
    auto second = Server::double_("ok", file);
    ASSERT_TRUE(first && second);
    const Outcome outcome = download(settings({first->url(), second->url()}), "libs");
    EXPECT_EQ(outcome.result, Downloader::Result(downloadFile("libs")));
    EXPECT_EQ(first->requests(), (QStringList{"/runtime?platform=" ORVIK_TEST_PLATFORM "&part=libs"}));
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
    EXPECT_EQ(download(settings({issued->url()}, Certs::get().der("named"))).result,
              Downloader::Result(downloadFile()));
    QSslConfiguration::setDefaultConfiguration(saved);
    EXPECT_TRUE(issued->requests().size() == 1);

    // Nothing pinned (the build's certificate did not decode) refuses every address.
    EXPECT_EQ(download(settings({pinned->url(), pinned->url()}, QByteArray())).result,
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
    EXPECT_EQ(download(settings({"https://api.orvik.test", server->url()})).result, Downloader::Result(downloadFile()));
}
