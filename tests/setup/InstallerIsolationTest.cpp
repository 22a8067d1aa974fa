// Installations on a machine shared with others and on a full disk. These
// need what only root may set up (another user, a file system of a given
// size), so each runs an installation in a child: this very program, as
// an unprivileged user through setpriv or in a private mount namespace
// through unshare, running InstallerChild.DISABLED_InstallPython. Skipped
// when not run as root or without those tools.

#include "support/Servers.h"

#include "support/Sandbox.h"
#include "setup/Certificate.h"
#include "setup/Digest.h"
#include "model/BuildSettings.h"
#include "setup/Installer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The users of these tests: ids no account of this machine is expected to use.
constexpr uid_t installingUser = 47101;
constexpr uid_t otherUser = 47102;

// A folder every user may enter, for one test; removed when it goes.
struct SharedFolder {
    QTemporaryDir dir{QStringLiteral("/tmp/orvik-shared-XXXXXX")};
    SharedFolder() { ::chmod(QFile::encodeName(dir.path()).constData(), 0755); }
    QString path(const QString& name) const { return dir.filePath(name); }
};

// The archive the child installs: small, with its digest.
struct Archive {
    QString zip, sha;
};

Archive archive(const SharedFolder& shared)
{
    const QString zips = shared.path("zips");
    EXPECT_TRUE(run(ORVIK_TEST_PYTHON, {ORVIK_SOURCE_DIR "/tests/support/zips.py", zips}));
    return Archive{zips + "/good.zip", sha256Hex(zips + "/good.zip")};
}

// Runs the child installation under `wrapper` with this environment; its
// report, or an empty object (with the reason added to the failures).
QJsonObject installInChild(const QStringList& wrapper, const QMap<QString, QString>& environment,
                           const QString& program = QCoreApplication::applicationFilePath())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments = wrapper.mid(1);
    arguments << program << "--gtest_also_run_disabled_tests"
              << "--gtest_filter=InstallerChild.DISABLED_InstallPython";
    child.start(wrapper.first(), arguments);
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    const QString output = QString::fromUtf8(child.readAll());
    const QRegularExpressionMatch line =
        QRegularExpression("^CHILD (.*)$", QRegularExpression::MultilineOption).match(output);
    if (!line.hasMatch()) {
        ADD_FAILURE() << "the child reported nothing:\n" << output.toStdString();
        return {};
    }
    return QJsonDocument::fromJson(line.captured(1).toUtf8()).object();
}

bool privileged(const char* tool)
{
    return ::geteuid() == 0 && !QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty();
}

}  // namespace

// The child: installs "python" (or the parts of ORVIK_CHILD_PARTS, in order) from ORVIK_CHILD_SERVER (servers separated
// by commas) into the install
// folder of its own data location, with the downloads where the build puts
// them, and prints one line "CHILD" + JSON of what it found.
TEST(InstallerChild, DISABLED_InstallPython)
{
    ModelSettings modelSettings = ModelSettings::baked();
    InstallSettings& settings = modelSettings.install;
    settings.download =
        Downloader::Settings{qEnvironmentVariable("ORVIK_CHILD_SERVER").split(','),
                             certificateDer(readBytes(qEnvironmentVariable("ORVIK_CHILD_CERT"))).value_or(QByteArray()),
                             ORVIK_TEST_PLATFORM,
                             QString(),
                             5000,
                             qEnvironmentVariable("ORVIK_CHILD_CAP").toLongLong()};
    settings.pythonSha = qEnvironmentVariable("ORVIK_CHILD_SHA");
    settings.libsSha = qEnvironmentVariable("ORVIK_CHILD_LIBS_SHA");
    if (qEnvironmentVariableIsSet("ORVIK_CHILD_VERSION"))
        settings.pythonVersion = qEnvironmentVariable("ORVIK_CHILD_VERSION");
    Model model(modelSettings);
    double most = 0;
    QObject::connect(&model, &Model::changed, [&] {
        const QRegularExpressionMatch m = QRegularExpression(" ([0-9.]+) (of [0-9.]+ )?MB$").match(model.status());
        if (m.hasMatch())
            most = std::max(most, m.captured(1).toDouble());
    });
    const QStringList parts = qEnvironmentVariable("ORVIK_CHILD_PARTS", "python").split(',');
    for (const QString& part : parts) {
        model.install(part);
        ASSERT_TRUE(waitFor([&] { return !model.busy(); }, 100000));
        if (!model.error().isEmpty())
            break;
    }
    const QJsonObject report{
        {"error", model.error()},
        {"stamp", QFileInfo::exists(model.stamp("python", settings.pythonSha))},
        {"downloads",
         QJsonArray::fromStringList(
             QDir(downloadFolder(model.root())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))},
        {"mostMB", most},
    };
    std::printf("CHILD %s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
}

// Another user's file of the download's old fixed name in a shared sticky
// temporary folder (as TMPDIR) stands in nobody's way: the download goes
// to a folder of the installing user's own.
TEST(InstallerIsolation, AnotherUsersFileInTheTemporaryFolderIsNoObstacle)
{
    if (!privileged("setpriv"))
        GTEST_SKIP() << "needs root and setpriv";
    SharedFolder shared;
    const Archive good = archive(shared);
    QFile::copy(Certs::get().cert("self"), shared.path("server.pem"));
    auto server = Server::double_("ok", good.zip);
    ASSERT_TRUE(server);

    const QString tmp = shared.path("tmp"), home = shared.path("home");
    QDir().mkpath(tmp);
    ::chmod(QFile::encodeName(tmp).constData(), 01777);
    for (const QString& planted : {tmp + "/orvik-python.zip", tmp + "/orvik-python.zip.part"}) {
        writeBytes(planted, "another user's");
        ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), otherUser, otherUser), 0);
    }
    QDir().mkpath(home);
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), installingUser, installingUser), 0);

    // A copy of this program where that user can reach it: the build
    // folder may be inside a folder of root's own.
    const QString program = shared.path("setup_tests");
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), program));
    ::chmod(QFile::encodeName(program).constData(), 0755);

    const QString id = QString::number(installingUser);
    const QJsonObject report = installInChild({"setpriv", "--reuid", id, "--regid", id, "--clear-groups"},
                                              {{"HOME", home},
                                               {"XDG_DATA_HOME", home + "/data"},
                                               {"TMPDIR", tmp},
                                               {"ORVIK_CHILD_SERVER", server->url()},
                                               {"ORVIK_CHILD_CERT", shared.path("server.pem")},
                                               {"ORVIK_CHILD_SHA", good.sha}},
                                              program);
    EXPECT_EQ(report["error"].toString(), "");
    EXPECT_TRUE(report["stamp"].toBool());
    EXPECT_EQ(report["downloads"].toArray(), QJsonArray());
    EXPECT_EQ(readBytes(tmp + "/orvik-python.zip"), "another user's");
    // The user's download folder is the user's alone.
    QFileInfo folder(home + "/data/Orvik/downloads");
    EXPECT_EQ(folder.ownerId(), installingUser);
    EXPECT_EQ(int(folder.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup)),
              0);
}

// The install folder on a full file system (a 1 MB one): a body of no
// declared length ends at the first write that fails, a declared length
// past the free space before any byte; both with 134 and nothing left
// behind, and the backup is never asked, since its bytes would not fit either.
TEST(InstallerIsolation, FullDiskEndsTheDownloadEarly)
{
    if (!privileged("unshare"))
        GTEST_SKIP() << "needs root and unshare";
    SharedFolder shared;
    const Archive good = archive(shared);
    QFile::copy(Certs::get().cert("self"), shared.path("server.pem"));
    const QString data = shared.path("data");
    QDir().mkpath(data);
    const QStringList wrapper{"unshare",
                              "--mount",
                              "--propagation",
                              "private",
                              "sh",
                              "-c",
                              "mount -t tmpfs -o size=1m orvik-full \"$0\" && exec \"$@\"",
                              data};

    for (const char* mode : {"bigchunks:300", "big:300"}) {
        SCOPED_TRACE(mode);
        auto server = Server::double_(mode);
        auto backup = Server::double_("ok", good.zip);
        ASSERT_TRUE(server && backup);
        const QJsonObject report = installInChild(wrapper,
                                                  {{"HOME", shared.path("home")},
                                                   {"XDG_DATA_HOME", data},
                                                   {"ORVIK_CHILD_SERVER", server->url() + "," + backup->url()},
                                                   {"ORVIK_CHILD_CERT", shared.path("server.pem")},
                                                   {"ORVIK_CHILD_SHA", good.sha}});
        EXPECT_EQ(report["error"].toString(), "Error 134");
        EXPECT_FALSE(report["stamp"].toBool());
        EXPECT_EQ(report["downloads"].toArray(), QJsonArray());
        EXPECT_LT(report["mostMB"].toDouble(), 1.1) << "the transfer went on past the full disk";
        EXPECT_TRUE(backup->requests().isEmpty());
    }
}

namespace {

// What a restarted host finds in an install folder: for each part, whether
// the setup page calls it installed, and whether it then works.
struct Found {
    bool python = false, libs = false, pythonWorks = false, libsWork = false;
};

Found examine(const QString& data)
{
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toUtf8());
    ModelSettings settings = ModelSettings::baked();
    settings.install.pythonSha = Packed::get().pythonSha;
    settings.install.libsSha = Packed::get().libsSha;
    settings.install.pythonVersion = Packed::get().version;
    Found found;
    {
        Model model(settings);
        found.python = model.havePython();
        found.libs = model.haveLibs();
        if (found.python)
            found.pythonWorks = bool(run(model.python(), {"-I", "-c", "import json, zipfile"}));
        if (found.libs)
            found.libsWork = bool(run(model.python(), {"-I", "-c", "import cryptography, numpy, zstandard"}));
    }
    qputenv("XDG_DATA_HOME", saved);
    return found;
}

}  // namespace

// A host killed (SIGKILL) at twenty moments spread over a real installation
// of both parts from the maker's server, then started again: each part is
// either installed and working or not installed, never installed and broken.
TEST(InstallerKilled, NeverInstalledAndBroken)
{
    const Packed& packed = Packed::get();
    ASSERT_FALSE(packed.pythonSha.isEmpty());
    QTemporaryDir work;
    auto server = Server::maker(packed.release, work.filePath("state"), {"--downloads-per-hour", "0"});
    ASSERT_TRUE(server);
    const auto environment = [&](const QString& data) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", data);
        env.insert("ORVIK_CHILD_SERVER", server->url());
        env.insert("ORVIK_CHILD_CERT", Certs::get().cert("self"));
        env.insert("ORVIK_CHILD_SHA", packed.pythonSha);
        env.insert("ORVIK_CHILD_LIBS_SHA", packed.libsSha);
        env.insert("ORVIK_CHILD_VERSION", packed.version);
        env.insert("ORVIK_CHILD_PARTS", "python,libs");
        return env;
    };
    const QStringList arguments{"--gtest_also_run_disabled_tests",
                                "--gtest_filter=InstallerChild.DISABLED_InstallPython"};

    // One whole installation first: how long it takes, and that it works.
    QElapsedTimer clock;
    QProcess whole;
    whole.setProcessEnvironment(environment(work.filePath("whole")));
    clock.start();
    whole.start(QCoreApplication::applicationFilePath(), arguments);
    ASSERT_TRUE(whole.waitForFinished(120000));
    const qint64 total = clock.elapsed();
    const Found complete = examine(work.filePath("whole"));
    ASSERT_TRUE(complete.python && complete.libs && complete.pythonWorks && complete.libsWork);

    int installed = 0, partly = 0, none = 0, killed = 0;
    for (int moment = 0; moment < 20; ++moment) {
        const QString data = work.filePath(QStringLiteral("killed-%1").arg(moment));
        const int at = int(total * (moment + 0.5) / 20);
        SCOPED_TRACE(testing::Message() << "killed after " << at << " ms");
        QProcess child;
        child.setProcessEnvironment(environment(data));
        child.start(QCoreApplication::applicationFilePath(), arguments);
        ASSERT_TRUE(child.waitForStarted());
        if (!child.waitForFinished(at)) {
            child.kill();
            ASSERT_TRUE(child.waitForFinished(10000));
            ++killed;
        }

        const Found found = examine(data);
        EXPECT_TRUE(!found.python || found.pythonWorks) << "Python stamped, but broken";
        EXPECT_TRUE(!found.libs || found.libsWork) << "the libraries stamped, but broken";
        (found.libs ? installed : found.python ? partly : none)++;
    }
    RecordProperty("install_ms", int(total));
    RecordProperty("both_installed", installed);
    RecordProperty("python_only", partly);
    RecordProperty("none", none);
    RecordProperty("killed", killed);
    EXPECT_GE(killed, 10) << "most runs are to be killed, not to end by themselves";
    EXPECT_GT(partly + installed, 0) << "no kill came late enough to matter";
    EXPECT_GT(none + partly, 0) << "no kill came early enough to matter";
}
