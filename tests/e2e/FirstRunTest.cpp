// The first-run journey end to end, in-process: the real window and model,
// the real loader in the runtime the setup page installs, and the maker's
// reference server on 127.0.0.1 with keys and a certificate made here; the
// first run also against the same release published as a site and served
// by nginx.

#include "Steps.h"
#include "support/Sandbox.h"

#include "app/Delegate.h"
#include "app/Window.h"
#include "model/BuildSettings.h"
#include "setup/Certificate.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace journey;

constexpr int commandWaitMs = 60000;

// Runs `python3 -m maker ARGS` to its end (bounded) and returns its standard output.
QByteArray maker(const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(QStringLiteral(ORVIK_SOURCE_DIR));
    process.start(QStringLiteral(ORVIK_TEST_PYTHON), QStringList{"-m", "maker"} + arguments);
    if (!process.waitForFinished(commandWaitMs)) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << "maker " << arguments.join(' ').toStdString() << " did not end in time";
        return {};
    }
    EXPECT_EQ(process.exitCode(), 0) << "maker " << arguments.join(' ').toStdString() << ": "
                                     << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

// Which server a deployment runs: the maker's reference server on the
// release folder, or nginx on the release folder published as a site.
enum class Served { byReference, byNginx };

// The maker's deployment on this machine: release key and TLS certificate,
// the runtime archives packed from Debian's interpreter, the demo core
// signed as the release, and the main server on a free port of 127.0.0.1.
// Points the installer's and the loader's settings at it while it lives.
class Deployment {
public:
    explicit Deployment(Served served) : m_served(served)
    {
        // nginx's workers run as another user when the tests run as root:
        // they may pass through to the site, and see nothing else here.
        QFile::setPermissions(m_dir.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                  | QFileDevice::ExeGroup | QFileDevice::ExeOther);
        m_releaseKey = QString::fromUtf8(maker({"keys", "--out", keys()}).trimmed());
        for (const QByteArray& line : maker({"runtime", "--out", release()}).split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (equals > 0)
                m_runtime.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
        }
        publish(QString());
        QFile certFile(keys() + "/server-cert.pem");
        certFile.open(QIODevice::ReadOnly);
        m_cert = certFile.readAll();
        start(0);

        InstallSettings& install = m_settings.install;
        install.download.servers = {m_url};
        install.download.pinned = certificateDer(m_cert).value_or(QByteArray());
        install.download.platform = QStringLiteral(ORVIK_TEST_PLATFORM);
        // A download folder of its own: the system's temporary folder is
        // shared with every other test that installs at the same time.
        install.download.folder = m_dir.filePath("downloads");
        QDir().mkpath(install.download.folder);
        install.pythonSha = m_runtime.value("ORVIK_PYTHON_SHA");
        install.libsSha = m_runtime.value("ORVIK_LIBS_SHA");
        install.pythonVersion = m_runtime.value("ORVIK_PYTHON_VERSION");
        LoaderSettings& loader = m_settings.loader;
        loader.server = m_url;
        loader.cert = QString::fromUtf8(m_cert);
        loader.releaseKey = m_releaseKey;
        loader.platform = QStringLiteral(ORVIK_TEST_PLATFORM);
    }

    ~Deployment() { stop(); }

    // What a host built for this deployment works with.
    const ModelSettings& settings() const { return m_settings; }

    bool ready() const { return !m_url.isEmpty() && m_releaseKey.size() == 44 && m_runtime.size() == 3; }
    QString log() const { return m_dir.filePath("server.log"); }
    QString reports() const { return m_dir.filePath("state/reports.jsonl"); }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    // Signs a core folder as the current release; empty for the demo core.
    // A site is published afresh, which a running nginx takes at once.
    void publish(const QString& core) const
    {
        QStringList arguments{"release", "--out", release(), "--key", keys() + "/release.key"};
        if (!core.isEmpty())
            arguments << "--core" << core;
        maker(arguments);
        if (m_served == Served::byNginx)
            maker({"publish", "--release", release(), "--out", m_dir.filePath("site")});
    }
    // Changes one byte of the current core archive, after it was signed.
    void tamper() const
    {
        QFile index(release() + "/index.json");
        index.open(QIODevice::ReadOnly);
        const QString name =
            QJsonDocument::fromJson(index.readAll())["core"][ORVIK_TEST_PLATFORM]["archive"].toString();
        QFile archive(release() + "/" + name);
        ASSERT_TRUE(archive.open(QIODevice::ReadWrite)) << name.toStdString();
        QByteArray bytes = archive.readAll();
        ASSERT_GT(bytes.size(), 100);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        archive.seek(0);
        archive.write(bytes);
    }

    // Starts the server on a port (0: a free one); its URL stays the first one's.
    void start(int port)
    {
        m_server.setWorkingDirectory(QStringLiteral(ORVIK_SOURCE_DIR));
        m_server.setStandardErrorFile(log(), QIODevice::Append);
        QStringList arguments{"-m", "maker", "serve", "--role", "main", "--release", release()};
        if (m_served == Served::byNginx)
            arguments = {"-m", "maker", "nginx", "--site", m_dir.filePath("site"), "--workers", "1"};
        m_server.start(QStringLiteral(ORVIK_TEST_PYTHON),
                       arguments
                           + QStringList{"--port", QString::number(port), "--cert", keys() + "/server-cert.pem",
                                         "--key", keys() + "/server-key.pem", "--state", m_dir.filePath("state")});
        const QDeadlineTimer deadline(commandWaitMs);
        while (!m_server.canReadLine() && m_server.state() != QProcess::NotRunning && !deadline.hasExpired())
            m_server.waitForReadyRead(200);
        m_port = m_server.readLine().trimmed().toInt();
        if (m_port > 0 && m_url.isEmpty())
            m_url = QStringLiteral("https://127.0.0.1:%1").arg(m_port);
    }
    void stop()
    {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
    int port() const { return m_port; }

private:
    QString keys() const { return m_dir.filePath("keys"); }
    QString release() const { return m_dir.filePath("release"); }

    Served m_served;
    QTemporaryDir m_dir;
    QString m_releaseKey;
    QMap<QString, QString> m_runtime;
    QByteArray m_cert;
    QProcess m_server;
    QString m_url;
    int m_port = 0;
    ModelSettings m_settings = ModelSettings::baked();
};

template <Served served>
class Journey : public ::testing::Test {
protected:
    Deployment deployment{served};
    Sandbox sandbox;
    std::unique_ptr<Model> model = sandbox.model(deployment.settings());
    // The journey's steps; a failed one fails the test with what was on screen.
    journey::Steps steps{
        *model, {[](const QString&) {}, [](const QString& message) { ADD_FAILURE() << message.toStdString(); }}};
    const QStringList& seen = steps.seen();  // the kinds of page shown, in order
    std::unique_ptr<Window> window;

    void SetUp() override { ASSERT_TRUE(deployment.ready()) << readText(deployment.log()).toStdString(); }
    void TearDown() override
    {
        if (window)
            window->close();
        model->quit();
        const QDeadlineTimer deadline(quitWaitMs);
        while (!pages::workingIn(model->root()).isEmpty() && !deadline.hasExpired())
            QTest::qWait(100);
        EXPECT_EQ(pages::workingIn(model->root()), QStringList()) << "left working in the install folder";
    }

    // The window as the product opens it: the page, and the one way out.
    void open()
    {
        window = std::make_unique<Window>(*model);
        new Delegate(*model, *window);
        window->show();
    }
    void installBoth()
    {
        open();
        ASSERT_TRUE(steps.installBoth());
    }
    qsizetype logged(const QString& what) const { return readText(deployment.log()).count(what); }

    // The whole first run, against this test's deployment.
    void fromTheSetupPageIntoTheDemoCoreAndOut()
    {
        open();
        ASSERT_TRUE(steps.firstRun([this] { window->close(); }));
        EXPECT_EQ(logged("/core"), 1) << "the core came from this server";
    }

    void press(const QString& id) { steps.press(id); }
    template <typename Condition>
    bool waitFor(Condition done, int ms) const
    {
        return steps.wait(done, ms);
    }
    std::string screen() const { return steps.screen().toStdString(); }
    // The item on screen with this id, which the test's next checks need.
    Item shown(const QString& id) const
    {
        const auto item = pages::find(*model, id);
        EXPECT_TRUE(item) << "no " << id.toStdString() << " on screen\n" << screen();
        return item.value_or(Item{});
    }
};

using FirstRun = Journey<Served::byReference>;
using FirstRunThroughNginx = Journey<Served::byNginx>;

TEST_F(FirstRun, FromTheSetupPageIntoTheDemoCoreAndOut)
{
    fromTheSetupPageIntoTheDemoCoreAndOut();
}

TEST_F(FirstRunThroughNginx, FromTheSetupPageIntoTheDemoCoreAndOut)
{
    fromTheSetupPageIntoTheDemoCoreAndOut();
}

// Every kind of control the demo core offers, its consoles with their
// progress, and Update: the loader starts again and fetches a fresh core.
TEST_F(FirstRun, TheDemoCoreAnswersEveryControlRunsConsolesAndUpdates)
{
    installBoth();
    press("continue");
    ASSERT_TRUE(waitFor([&] { return pages::onTab(*model, "home"); }, coreWaitMs)) << screen();
    EXPECT_EQ(logged("/core"), 1);

    // Settings: a switch, two choices, a typed name.
    press("tab:settings");
    ASSERT_TRUE(waitFor([&] { return pages::onTab(*model, "settings"); }, pageWaitMs)) << screen();
    EXPECT_EQ(shown("details").value, "1");
    model->send({"check", "details", "0"});
    model->send({"choice", "count", "1"});  // two consoles
    model->send({"choice", "size", "0"});
    model->setText("name", "Ada  Lovelace");
    press("save_name");
    ASSERT_TRUE(waitFor([&] { return pages::textOf(*model, "saved") == "Saved: Ada Lovelace"; }, pageWaitMs))
        << screen();
    EXPECT_EQ(shown("details").value, "0");
    EXPECT_EQ(shown("count").value, "1");

    // Home greets by name; the default device of devices.json is there.
    press("tab:home");
    ASSERT_TRUE(waitFor([&] { return pages::onTab(*model, "home"); }, pageWaitMs)) << screen();
    EXPECT_TRUE(pages::textOf(*model, "hello").startsWith("Hello, Ada Lovelace.")) << screen();
    EXPECT_EQ(shown("device").options, QStringList{"Device 1"});

    // Two consoles; their progress shows live on the Consoles tab, then done.
    press("start");
    ASSERT_TRUE(waitFor([&] { return pages::textOf(*model, "status") == "2 of 2 consoles working."; }, coreWaitMs))
        << screen();
    EXPECT_FALSE(pages::enabled(*model, "start"));
    EXPECT_TRUE(pages::enabled(*model, "stop"));
    EXPECT_GE(pages::workingIn(model->root()).size(), 3) << "the loader and two consoles";
    QStringList progress;
    const auto watch = QObject::connect(model.get(), &Model::changed, [&] {
        const QString line = pages::textOf(*model, "console1");
        if (!line.isEmpty() && (progress.isEmpty() || progress.last() != line))
            progress << line;
    });
    press("tab:consoles");
    const bool done = waitFor([&] { return progress.size() && progress.last().contains(": done, "); }, coreWaitMs);
    QObject::disconnect(watch);
    ASSERT_TRUE(done) << screen();
    EXPECT_GE(progress.filter(QRegularExpression("^Console 1 on Device 1: [0-9]+%, pi is about")).size(), 2)
        << progress.join(" | ").toStdString();
    EXPECT_TRUE(progress.last().startsWith("Console 1 on Device 1: done, pi is about 3.1"))
        << progress.join(" | ").toStdString();
    EXPECT_TRUE(pages::find(*model, "console2")) << screen();
    EXPECT_FALSE(pages::find(*model, "console1_detail")) << "details were switched off";
    press("tab:home");
    ASSERT_TRUE(waitFor([&] { return pages::textOf(*model, "status") == "All consoles are done."; }, coreWaitMs))
        << screen();

    // Update: the core ends asking for a restart; the host starts the loader
    // again, which fetches the core afresh and shows a new hub.
    const qsizetype startsBefore = seen.count("starting");
    press("update");
    ASSERT_TRUE(
        waitFor([&] { return seen.count("starting") > startsBefore && pages::onTab(*model, "home"); }, coreWaitMs))
        << screen();
    EXPECT_EQ(logged("/core"), 2);
    EXPECT_TRUE(pages::textOf(*model, "hello").startsWith("Hello. ")) << "a new core, a new hub";
    EXPECT_TRUE(model->error().isEmpty()) << model->error().toStdString();
}

TEST_F(FirstRun, InstallingWhileTheServerIsStoppedShowsError131)
{
    open();
    ASSERT_TRUE(waitFor([&] { return pages::enabled(*model, "install_python"); }, pageWaitMs)) << screen();
    deployment.stop();
    press("install_python");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->error().isEmpty(); }, installWaitMs)) << screen();
    EXPECT_EQ(model->error(), "Error 131");
    EXPECT_EQ(pages::textOf(*model, "error"), "Error 131");
    EXPECT_EQ(pages::textOf(*model, "pys"), "Not installed");
    EXPECT_FALSE(model->busy());

    // The same button works once the server is back.
    deployment.start(deployment.port());
    press("install_python");
    ASSERT_TRUE(waitFor([&] { return pages::textOf(*model, "pys") == "Installed"; }, installWaitMs)) << screen();
    EXPECT_TRUE(model->error().isEmpty());
}

TEST_F(FirstRun, TheLoaderWithTheServerStoppedChecksWhyAndRetriesByItself)
{
    installBoth();
    deployment.stop();
    press("continue");
    ASSERT_TRUE(waitFor([&] { return pages::name(*model) == "error"; }, coreWaitMs)) << screen();
    const QString error = pages::textOf(*model, "e");
    EXPECT_TRUE(error.startsWith("Error 131: ") && error.size() > 11) << error.toStdString();
    EXPECT_TRUE(seen.contains("checking")) << seen.join(" -> ").toStdString();
    EXPECT_LT(seen.indexOf("checking"), seen.lastIndexOf("error"));

    // No click: the loader tries again on its own and gets the core.
    deployment.start(deployment.port());
    ASSERT_TRUE(waitFor([&] { return pages::onTab(*model, "home"); }, coreWaitMs)) << screen();
}

TEST_F(FirstRun, ATamperedReleaseIsRefusedWith130AndReported)
{
    installBoth();
    deployment.tamper();
    press("continue");
    ASSERT_TRUE(waitFor([&] { return pages::name(*model) == "error"; }, coreWaitMs)) << screen();
    EXPECT_TRUE(pages::textOf(*model, "e").startsWith("Error 130: ")) << screen();
    EXPECT_TRUE(pages::enabled(*model, "retry"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return readText(deployment.reports()).contains("130"); }, pageWaitMs))
        << "no report of the refusal in " << deployment.reports().toStdString();
    EXPECT_GE(logged("/report"), 1);
}

TEST_F(FirstRun, ACoreThatCrashesShowsError136AndContinueStartsItAgain)
{
    const QString core = deployment.path("crashing/orvik_hub");
    ASSERT_TRUE(QDir().mkpath(core));
    QFile entry(core + "/__init__.py");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("def main(window, loader):\n    raise RuntimeError('a core that crashes')\n");
    entry.close();
    deployment.publish(deployment.path("crashing"));

    installBoth();
    for (int start = 1; start <= 2; ++start) {
        press("continue");
        ASSERT_TRUE(
            waitFor([&] { return !model->running() && model->native() && !model->error().isEmpty(); }, coreWaitMs))
            << screen();
        EXPECT_EQ(model->error(), "Error 136");
        EXPECT_EQ(pages::textOf(*model, "error"), "Error 136");
        EXPECT_EQ(seen.count("starting"), start) << seen.join(" -> ").toStdString();
        EXPECT_EQ(logged("/core"), start);
        EXPECT_TRUE(pages::enabled(*model, "continue")) << screen();
    }
}

}  // namespace
