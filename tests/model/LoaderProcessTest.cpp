#include "support/Sandbox.h"
#include "support/Sanitizers.h"

#include "baked/Baked.h"
#include "model/BuildSettings.h"
#include "setup/SetupPage.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr int waitMs = 20000;

// This process's peak resident memory so far.
long peakMemoryKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

Item textItem(const QString& text)
{
    return Item{"text", "t", true, QString(), text, {}};
}

class Supervision : public ::testing::Test {
protected:
    Sandbox sandbox;
    std::unique_ptr<Model> model = sandbox.model();

    QString seen(const QString& name) const { return readText(model->root() + "/scenario/" + name); }
    int starts() const { return seen("starts").count("start"); }
    bool waitForPage(const Items& page) const
    {
        return QTest::qWaitFor([&] { return model->items() == page; }, waitMs);
    }
    bool waitForSetupPage() const
    {
        return QTest::qWaitFor([&] { return model->native() && !model->running(); }, waitMs);
    }
};

}  // namespace

TEST_F(Supervision, RealLoaderShowsItsStartingPageAndEndsOnQuit)
{
    // The build's default server is a reserved name that resolves nowhere:
    // the loader shows its starting page and then finds no server.
    Sandbox::installRealPython(*model);
    QList<Items> pages;
    QObject::connect(model.get(), &Model::changed, [&] { pages << model->items(); });
    model->start();
    EXPECT_FALSE(model->native());
    const Items starting{
        Item{"head", "h", true, "", "Starting Orvik...", {}},
        Item{"muted", "m", true, "", "One moment.", {}},
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.contains(starting); }, waitMs));
    EXPECT_TRUE(QFileInfo::exists(model->root() + "/servers.json"));
    EXPECT_TRUE(QFileInfo::exists(model->root() + "/devices.json"));

    model->quit();
    EXPECT_FALSE(model->running());
    EXPECT_TRUE(model->error().isEmpty());
    EXPECT_FALSE(model->native()) << "quitting shows no setup page";
}

TEST_F(Supervision, BootStreamCarriesTheLoaderAndTheConfiguration)
{
    Sandbox::installScenario(*model, "echo");
    model->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->items().isEmpty(); }, waitMs));

    // The loader as the build baked it: the script with the deployment's
    // constants set, line for line.
    const auto baked = QByteArray::fromBase64Encoding(QByteArray(Baked::loader));
    ASSERT_TRUE(baked);
    EXPECT_EQ(seen("source"), QString::fromUtf8(*baked));
    QFile loader(ORVIK_SOURCE_DIR "/loader/orvik_loader.py");
    ASSERT_TRUE(loader.open(QIODevice::ReadOnly));
    EXPECT_EQ(seen("source").count('\n'), QString::fromUtf8(loader.readAll()).count('\n'));

    const QJsonObject configuration = QJsonDocument::fromJson(seen("config.json").toUtf8()).object();
    EXPECT_EQ(configuration.keys(), (QStringList{"cert", "platform", "release_key", "root", "server"}));
    EXPECT_EQ(configuration["root"].toString(), model->root());
    EXPECT_EQ(configuration["platform"].toString(), QString::fromUtf8(Baked::platform));
    EXPECT_EQ(configuration["server"].toString(), QString::fromUtf8(Baked::server));
    EXPECT_EQ(configuration["cert"].toString(), QString::fromUtf8(Baked::cert));
    EXPECT_EQ(configuration["release_key"].toString(), QString::fromUtf8(Baked::releaseKey));
    EXPECT_FALSE(seen("config.json").contains(' ')) << "written compactly";
    model->quit();
}

// The source piped is the one the model's settings carry.
TEST_F(Supervision, BootStreamCarriesTheSettingsSource)
{
    ModelSettings settings = ModelSettings::baked();
    settings.loader.source = "# a loader of this test's own\n";
    model = sandbox.model(settings);
    Sandbox::installScenario(*model, "echo");
    model->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->items().isEmpty(); }, waitMs));
    EXPECT_EQ(seen("source"), "# a loader of this test's own\n");
    model->quit();
}

TEST_F(Supervision, ClickSendsThePagesTypedTextsFirst)
{
    Sandbox::installScenario(*model, "echo");
    model->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 3; }, waitMs));
    model->setText("a", "tab\there\nline");
    model->clicked(model->items()[2]);
    ASSERT_TRUE(waitForPage({textItem("clicked go")}));
    EXPECT_EQ(seen("events.log"), "text\ta\ttab here line\ntext\tb\t\nclick\tgo\n");

    // Switches and choices go out as they are.
    model->send({"check", "alerts", "1"});
    model->send({"choice", "device", "2"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen("events.log").endsWith("choice\tdevice\t2\n"); }, waitMs));
    model->quit();
}

TEST_F(Supervision, ExitWithRestartStartsAgainAtOnce)
{
    Sandbox::installScenario(*model, "restart");
    QList<Items> pages;
    QObject::connect(model.get(), &Model::changed, [&] { pages << model->items(); });
    model->start();
    ASSERT_TRUE(waitForPage({textItem("start 2")}));
    EXPECT_EQ(starts(), 2);
    EXPECT_TRUE(model->error().isEmpty());
    // Between the two loaders the window is empty.
    const qsizetype first = pages.indexOf(Items{textItem("start 1")});
    ASSERT_GE(first, 0);
    ASSERT_LT(first + 1, pages.size());
    EXPECT_TRUE(pages[first + 1].isEmpty());
    model->quit();
}

// A loader that asks for a restart right after its start, again and again,
// is failing at start: after five such starts the host stops on the setup
// page. Continue starts it again; this time it floods its standard error,
// and the host keeps up and ends on its page.
TEST_F(Supervision, QuickRestartsStopAfterFiveThenANoisyLoader)
{
    Sandbox::installScenario(*model, "spin");
    QElapsedTimer timer;
    timer.start();
    model->start();
    ASSERT_TRUE(waitForSetupPage()) << starts() << " starts";
    RecordProperty("ms_to_the_setup_page", int(timer.elapsed()));
    EXPECT_EQ(starts(), LoaderProcess::quickRestarts);
    EXPECT_EQ(model->error(), "Error 136");
    // No sixth start comes by itself.
    QTest::qWait(300);
    EXPECT_EQ(starts(), LoaderProcess::quickRestarts);

    model->clicked(Item{"button", "continue", true, "", "Continue", {}});
    ASSERT_TRUE(waitForPage({textItem("done")}));
    EXPECT_EQ(starts(), LoaderProcess::quickRestarts + 1);
    EXPECT_TRUE(model->running());
    model->quit();
    EXPECT_FALSE(model->running());
}

// A restart asked for after a longer run is not counted as a quick one,
// and it starts the count afresh: four quick, one after 5.5 s, four quick
// and a tenth start that stays.
TEST_F(Supervision, RestartAfterALongerRunStillComesAtOnce)
{
    Sandbox::installScenario(*model, "settle");
    model->start();
    ASSERT_TRUE(waitForPage({textItem("done")})) << starts() << " starts, " << model->error().toStdString();
    EXPECT_EQ(starts(), 10);
    EXPECT_TRUE(model->error().isEmpty());
    model->quit();
}

// Whatever the host has open, the loader starts with standard input,
// output and error alone.
TEST_F(Supervision, LoaderInheritsOnlyItsStandardStreams)
{
    // One descriptor that would be inherited, as one the host's own parent
    // left open would be.
    const int stray = ::dup(0);
    ASSERT_GE(stray, 3);
    Sandbox::installScenario(*model, "fds");
    model->start();
    ASSERT_TRUE(waitForPage({textItem("listed")}));
    EXPECT_EQ(seen("fds"), "0 1 2\n");
    model->quit();
    ::close(stray);
}

// 200 MB on standard output without a line feed: the host drops the
// overlong line as it comes and shows the page after it. Its peak memory
// over the run is recorded: about 50 MB more here, where it was 1 GB while
// the host kept every byte of a line until its line feed.
TEST_F(Supervision, TwoHundredMegabytesWithoutALineFeed)
{
    Sandbox::installScenario(*model, "flood");
    const long before = peakMemoryKb();
    // A real event loop, which reads the pipe as soon as it has bytes
    // (qWaitFor would look only every few milliseconds).
    const Items after{textItem("after the flood")};
    QEventLoop loop;
    QObject::connect(model.get(), &Model::changed, &loop, [&] {
        if (model->items() == after)
            loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    model->start();
    loop.exec();
    ASSERT_EQ(model->items(), after);
    const long growth = peakMemoryKb() - before;
    RecordProperty("peak_memory_growth_kb", int(growth));
    // Lines past the limit are dropped as they come: about 50 MB, where
    // keeping them took 1 GB.
    if (!ORVIK_ADDRESS_SANITIZER) {
        EXPECT_LT(growth, 300 * 1024) << "peak memory grew by " << growth << " KB";
    }
    EXPECT_TRUE(model->running());
    model->quit();
}

// A loader that closes its end of the pipe still gets its clicks written
// harmlessly, and its exit is the usual "Error 136".
TEST_F(Supervision, ALoaderThatClosesItsInputIsHarmless)
{
    Sandbox::installScenario(*model, "closein");
    model->start();
    ASSERT_TRUE(waitForPage({textItem("deaf")}));
    for (int click = 0; click < 20; ++click) {
        model->clicked(Item{"button", "b", true, "", "B", {}});
        QTest::qWait(20);
    }
    ASSERT_TRUE(waitForSetupPage());
    EXPECT_EQ(model->error(), "Error 136");
}

TEST_F(Supervision, OrdinaryExitShowsError136AndContinueStartsAgain)
{
    Sandbox::installScenario(*model, "exit0");
    model->start();
    ASSERT_TRUE(waitForSetupPage());
    EXPECT_EQ(model->error(), "Error 136");
    ASSERT_FALSE(model->items().isEmpty());
    EXPECT_TRUE(model->items().contains(Item{"error", "error", true, "", "Error 136", {}}));

    model->clicked(Item{"button", "continue", true, "", "Continue", {}});
    EXPECT_TRUE(model->error().isEmpty()) << "continue clears the error";
    ASSERT_TRUE(QTest::qWaitFor([&] { return starts() == 2; }, waitMs));
    ASSERT_TRUE(waitForSetupPage());
    EXPECT_EQ(model->error(), "Error 136");
}

TEST_F(Supervision, MissingInterpreterGivesError136WithoutAChild)
{
    model->start();
    EXPECT_FALSE(model->running());
    EXPECT_TRUE(model->native());
    EXPECT_EQ(model->error(), "Error 136");
    EXPECT_EQ(model->items(), setupPage({.error = "Error 136"}, bakedSetupNames()));
}

TEST_F(Supervision, QuitWithoutALoaderReturnsAtOnce)
{
    model->quit();
    EXPECT_FALSE(model->running());
    EXPECT_TRUE(model->error().isEmpty());
}

TEST_F(Supervision, LoaderThatEndsOnEndOfInputIsNotTerminated)
{
    Sandbox::installScenario(*model, "echo");
    model->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->items().isEmpty(); }, waitMs));
    QElapsedTimer timer;
    timer.start();
    model->quit();
    EXPECT_LT(timer.elapsed(), 15000) << "quit waited for its time limit";
    EXPECT_FALSE(model->running());
    EXPECT_TRUE(seen("terminated").isEmpty());
    // Nothing more happens after the exit: no restart, no error.
    QTest::qWait(200);
    EXPECT_EQ(starts(), 1);
    EXPECT_TRUE(model->error().isEmpty());
}

TEST_F(Supervision, WritingToALoaderThatJustExitedIsHarmless)
{
    Sandbox::installScenario(*model, "vanish");
    model->start();
    // The child is gone before it reads anything; events keep being written
    // until the host notices.
    const QByteArray big(1 << 16, 'x');
    for (int i = 0; i < 50 && model->running(); ++i) {
        model->send({"text", "a", QString::fromLatin1(big)});
        QTest::qWait(20);
    }
    ASSERT_TRUE(waitForSetupPage());
    EXPECT_EQ(model->error(), "Error 136");
    model->send({"click", "go"});  // dropped: no loader
}

TEST_F(Supervision, PagesWaitWhileTheSetupPageIsShown)
{
    Sandbox::installScenario(*model, "unasked");
    model->start();
    ASSERT_TRUE(waitForPage({textItem("first")}));
    model->showNative();
    const Items setupPage = model->items();
    // The loader's next page comes while the setup page is up: it waits.
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen("unasked") == "second\n"; }, waitMs));
    QTest::qWait(300);
    EXPECT_TRUE(model->native());
    EXPECT_EQ(model->items(), setupPage);
    model->clicked(Item{"button", "go", true, "", "Go", {}});  // a setup page click: nothing sent
    QTest::qWait(300);
    EXPECT_TRUE(seen("events.log").isEmpty());
    model->quit();
}
