// The runtime download against faults on loopback, each timed from start()
// to its one report: the file, or the failure code the setup page shows.
// With ORVIK_FAULT_LOG naming a file, each case appends one JSON line with
// what it found (scripts/faults turns them into a table).

#include "support/Servers.h"

#include "CaseName.h"

#include "model/BuildSettings.h"
#include "protocol/ErrorCode.h"
#include "setup/Downloader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A stall this long ends an attempt in these cases; the build's own is
// Downloader::stallTimeout.
constexpr int shortStallMs = 3000;

// The servers of one case; all of them stop when it ends.
struct Rig {
    QString body;
    std::vector<std::unique_ptr<Server>> doubles;
    std::vector<std::unique_ptr<QTcpServer>> silent;

    QString serve(const QString& mode, const QString& cert = QStringLiteral("self"),
                  const QString& host = QStringLiteral("127.0.0.1"))
    {
        doubles.push_back(Server::double_(mode, body, cert));
        return doubles.back() ? doubles.back()->url(host) : QString();
    }

    // Takes connections (the system completes them) and never reads or says anything.
    QString neverAnswers()
    {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::LocalHost))
            return QString();
        server->pauseAccepting();
        const QString url = QStringLiteral("https://127.0.0.1:%1").arg(server->serverPort());
        silent.push_back(std::move(server));
        return url;
    }
};

struct Fault {
    const char* name;
    std::function<QStringList(Rig&)> servers;  // in the order they are tried
    int code;                                  // 0: the archive is delivered
    const char* via;
    int boundMs;  // from start() to the report
    bool shortStall;
    qint64 capBytes = 0;  // 0: the build's cap
};

constexpr qint64 shortCap = 2 << 20;
// The build's cap on a runtime download.
const qint64 bakedCap = bakedInstallSettings().download.capBytes;
// A cap above any length, so that the disk's free space is what decides.
constexpr qint64 liftedCap = std::numeric_limits<qint64>::max();

// The bounds: a refused connection or certificate settles at once; a stall
// takes the stall time; 7 s on top for starting the doubles' TLS and a
// loaded machine.
const std::vector<Fault> faults{
    {"main server down (nothing listens), no backup", [](Rig&) { return QStringList{Server::unreachable()}; }, 131, "",
     7000, false},
    {"main and backup down behind the network (530 pages)",
     [](Rig& r) {
         return QStringList{r.serve("status:530"), r.serve("status:530")};
     },
     132, "", 7000, false},
    {"backup only: main server down, backup answers",
     [](Rig& r) {
         return QStringList{Server::unreachable(), r.serve("ok")};
     },
     0, "from the backup", 7000, false},
    {"server accepts the connection and never answers", [](Rig& r) { return QStringList{r.neverAnswers()}; }, 131, "",
     shortStallMs + 7000, true},
    {"main accepts and never answers, backup answers",
     [](Rig& r) {
         return QStringList{r.neverAnswers(), r.serve("ok")};
     },
     0, "from the backup", shortStallMs + 7000, true},
    {"server sends headers and half the body, then stalls", [](Rig& r) { return QStringList{r.serve("stall")}; }, 131,
     "", shortStallMs + 7000, true},
    {"another certificate at the pinned address", [](Rig& r) { return QStringList{r.serve("ok", "other")}; }, 131, "",
     7000, false},
    {"a name's certificate issued by a CA this computer does not trust",
     [](Rig& r) { return QStringList{r.serve("ok", "named", "localhost")}; }, 131, "", 7000, false},
    {"main answers 407, backup 418 (statuses Qt calls errors of its own)",
     [](Rig& r) {
         return QStringList{r.serve("status:407"), r.serve("status:418")};
     },
     132, "", 7000, false},
    {"the last server answers 400", [](Rig& r) { return QStringList{r.serve("status:400")}; }, 132, "", 7000, false},
    {"300 MB without a length, past the cap", [](Rig& r) { return QStringList{r.serve("bigchunks:300")}; }, 133, "",
     7000, false, shortCap},
    {"300 MB past the cap from main, backup answers",
     [](Rig& r) {
         return QStringList{r.serve("bigchunks:300"), r.serve("ok")};
     },
     0, "from the backup", 7000, false, shortCap},
    {"a declared length past the disk's free space, backup answers",
     [](Rig& r) {
         return QStringList{r.serve("claims:1000000000000000"), r.serve("ok")};
     },
     134, "the backup not asked", 7000, false, liftedCap},
};

QString outcomeText(const Downloader::Result& result, const Fault& fault)
{
    if (const auto* failure = std::get_if<Downloader::Failure>(&result))
        return ErrorCode::text(failure->code)
            + (*fault.via ? QStringLiteral(", ") + QString::fromUtf8(fault.via) : QString());
    QString text = QStringLiteral("download delivered");
    if (*fault.via)
        text += QStringLiteral(", ") + QString::fromUtf8(fault.via);
    return text;
}

void record(const Fault& fault, const QString& outcome, qint64 ms)
{
    const QString path = qEnvironmentVariable("ORVIK_FAULT_LOG");
    if (path.isEmpty())
        return;
    const QString limits = fault.shortStall
        ? QStringLiteral("stall %1 s (real: %2 s)").arg(shortStallMs / 1000).arg(Downloader::stallTimeout / 1000)
        : fault.capBytes == liftedCap
        ? QStringLiteral("cap lifted past the length (real: %1 MB)").arg(bakedCap / 1000000)
        : fault.capBytes ? QStringLiteral("cap %1 MB (real: %2 MB)").arg(fault.capBytes >> 20).arg(bakedCap / 1000000)
                         : QStringLiteral("real");
    const QJsonObject line{{"fault", QString::fromUtf8(fault.name)},
                           {"part", "installer"},
                           {"outcome", outcome},
                           {"seconds", std::round(ms / 100.0) / 10.0},
                           {"bound", fault.boundMs / 1000.0},
                           {"limits", limits}};
    QFile file(path);
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
}

void PrintTo(const Fault& fault, std::ostream* os)
{
    *os << fault.name;
}

// The body each case's servers send, in a folder of its own.
class DownloaderFaults : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override
    {
        bytes = QByteArray(200000, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 131 % 251);
        bodyFile = folder.path() + "/body.bin";
        writeBytes(bodyFile, bytes);
    }

    QTemporaryDir folder;
    QByteArray bytes;
    QString bodyFile;
};

}  // namespace

TEST_P(DownloaderFaults, EachFaultSettlesWithinItsBound)
{
    const Fault& fault = GetParam();
    Rig rig{bodyFile, {}, {}};
    const QStringList servers = fault.servers(rig);
    ASSERT_FALSE(servers.contains(QString()));

    Downloader::Settings settings{servers,
                                  Certs::get().der("self"),
                                  ORVIK_TEST_PLATFORM,
                                  folder.path(),
                                  fault.shortStall ? shortStallMs : Downloader::stallTimeout,
                                  fault.capBytes ? fault.capBytes : bakedCap};
    auto result = std::make_shared<std::optional<Downloader::Result>>();
    auto ms = std::make_shared<qint64>(0);
    auto clock = std::make_shared<QElapsedTimer>();
    auto* downloader = new Downloader(
        "python",
        [result, ms, clock](const Downloader::Result& r) {
            *result = r;
            *ms = clock->elapsed();
        },
        [](double, double) {}, settings);
    clock->start();
    downloader->start();
    // Beyond the bound, wait a while longer to tell a late report from none.
    ASSERT_TRUE(waitFor([&] { return result->has_value(); }, fault.boundMs + 15000)) << "no report";

    const QString outcome = outcomeText(**result, fault);
    record(fault, outcome, *ms);
    if (fault.code == 134) {
        // A fault of this computer's: the backup would meet the same disk.
        EXPECT_TRUE(rig.doubles.back()->requests().isEmpty());
    }
    if (fault.code) {
        EXPECT_EQ(**result, Downloader::Result(Downloader::Failure{fault.code}));
    } else {
        ASSERT_EQ(**result, Downloader::Result(Downloader::downloadFile(folder.path(), "python")));
        EXPECT_EQ(readBytes(Downloader::downloadFile(folder.path(), "python")), bytes);
    }
    EXPECT_LE(*ms, fault.boundMs) << outcome.toStdString();
    QFile::remove(Downloader::downloadFile(folder.path(), "python"));
}

// No prefix: the cases keep the suite's name, as scripts/faults selects them.
INSTANTIATE_TEST_SUITE_P(, DownloaderFaults, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& test) { return caseName(test.param.name); });
