/*
 * Drives a real Window and Model through start, page changes and closing, with scenarios from the
 * sandbox in the loader's place. The stamps a test lays decide whether the window opens into the
 * loader or the setup page, so they and the scenario come before the window. From there the tests
 * wait on the model's state with the event loop running, then check the window's size and
 * visibility. Later tests feed page text straight into the model through readOutput() and record
 * resize events, which shows the steps on the way to a height and not just the last one.
 */
#include "support/Sandbox.h"

#include "app/Delegate.h"
#include "app/Window.h"
#include "baked/Baked.h"
#include "views/Page.h"
#include "views/PageRules.h"

#include <QResizeEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The model is made from the sandbox, so the sandbox is declared first: members are built in this
// order and destroyed in reverse, and the model never outlives it.
class Shell : public ::testing::Test {
protected:
    Sandbox sandbox;
    std::unique_ptr<Model> model = sandbox.model();
    // Latches: once a filled setup page has been up, even for a moment between two waits, this
    // stays true.
    bool setupPageSeen = false;

    void SetUp() override
    {
        QObject::connect(model.get(), &Model::changed,
                         [this] { setupPageSeen |= model->native() && !model->items().isEmpty(); });
    }
    // Puts the echo scenario in place and marks the wanted parts as installed. A stamp is asked
    // for by part name and baked hash; no runtime is unpacked here.
    void install(bool python, bool libs) const
    {
        Sandbox::installScenario(*model, "echo");
        if (python)
            Sandbox::touch(model->stamp("python", QString::fromUtf8(Baked::pythonSha)));
        if (libs)
            Sandbox::touch(model->stamp("libs", QString::fromUtf8(Baked::libsSha)));
    }
    // The tests take an empty text to mean that the scenario left no such note.
    QString seen(const QString& name) const { return readText(model->root() + "/scenario/" + name); }
};

}  // namespace

TEST_F(Shell, InstalledRuntimeOpensStraightIntoTheLoader)
{
    install(true, true);
    ASSERT_FALSE(model->haveMuMu()) << "the emulator is missing here, and must not matter";
    Window window(*model);
    EXPECT_EQ(window.windowTitle(), "Orvik");
    window.show();
    // Three items are how the tests recognise the echo scenario's page; the long limit leaves room
    // for a process to start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 3; }, 20000));
    EXPECT_FALSE(model->native());
    EXPECT_FALSE(setupPageSeen);
    EXPECT_EQ(window.width(), Page::windowWidth);
    EXPECT_EQ(window.height(), window.page()->height());
    // The local window is destroyed before the fixture's model, so the loader is told to quit
    // while both still exist.
    model->quit();
}

TEST_F(Shell, MissingPartsShowTheSetupPage)
{
    // Covers neither part, python alone and libs alone. The first pair names its type because the
    // list's element type is deduced from it; the bare braces after it could not supply one.
    for (const auto& [python, libs] : {std::pair{false, false}, {true, false}, {false, true}}) {
        // A sandbox for each round keeps stamps apart. In a shared one, python's stamp from the
        // second round would join the libs stamp of the third, and both parts would count as
        // installed.
        Sandbox fresh;
        auto freshModel = fresh.model();
        Sandbox::installScenario(*freshModel, "echo");
        if (python)
            Sandbox::touch(freshModel->stamp("python", QString::fromUtf8(Baked::pythonSha)));
        if (libs)
            Sandbox::touch(freshModel->stamp("libs", QString::fromUtf8(Baked::libsSha)));
        Window window(*freshModel);
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !freshModel->items().isEmpty(); }, 5000));
        EXPECT_TRUE(freshModel->native()) << python << libs;
        EXPECT_FALSE(freshModel->running());
        // last() needs a filled list, which the ASSERT above has made sure of.
        EXPECT_EQ(freshModel->items().last().id, "continue");
    }
}

TEST_F(Shell, ClosingTheWindowStopsTheLoaderFirst)
{
    install(true, true);
    auto* window = new Window(*model);
    new Delegate(*model, *window);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 3; }, 20000));
    window->close();
    // The loader may still be running when close() returns, so its end is awaited before its notes
    // are read and the window is deleted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->running(); }, 20000));
    EXPECT_TRUE(seen("terminated").isEmpty()) << "the loader had to be terminated";
    EXPECT_TRUE(model->error().isEmpty());
    EXPECT_FALSE(model->native());
    delete window;
}

namespace {

// Counts the window's resizes and what size each one gave.
class ResizeCounter : public QObject {
public:
    QList<QSize> sizes;

protected:
    // Watches without interfering: returning false passes the event on, while true would keep the
    // resize from the window itself.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            sizes.append(static_cast<QResizeEvent*>(event)->size());
        return false;
    }
};

}  // namespace

TEST_F(Shell, ALivePageKeepsTheWindowStill)
{
    install(true, true);
    // Has to follow install(), which puts the echo scenario in place.
    Sandbox::installScenario(*model, "live");
    Window window(*model);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 8; }, 20000));
    QTest::qWait(300);  // the first page settles
    const QSize settled = window.size();
    // Installed only after the first page has settled, so the resizes of opening are not counted.
    // Declared after the window, the counter is destroyed first, and Qt drops a destroyed filter
    // by itself.
    ResizeCounter counter;
    window.installEventFilter(&counter);
    const Items first = model->items();
    QTest::qWait(2500);
    // Without a changed page in the meantime, the check for no resizes would pass and prove
    // nothing.
    ASSERT_NE(model->items(), first) << "no page came while watching";
    EXPECT_TRUE(counter.sizes.isEmpty()) << "resized " << counter.sizes.size()
                                         << " times while the content kept its height";
    EXPECT_EQ(window.size(), settled);
    model->quit();
}

TEST_F(Shell, ClosingTakesTheWindowOffScreenAtOnce)
{
    install(true, true);
    Sandbox::installScenario(*model, "live");
    auto* window = new Window(*model);
    new Delegate(*model, *window);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 8; }, 20000));
    window->close();
    // Checked with no wait after close(), so hiding has to happen within that call and not once
    // the loader has ended.
    EXPECT_FALSE(window->isVisible()) << "the window stayed while the loader takes its time";
    EXPECT_TRUE(model->running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->running(); }, 20000));
    EXPECT_EQ(seen("ended"), "ended\n") << "the loader did not end by itself";
    EXPECT_TRUE(seen("terminated").isEmpty());
    delete window;
}

namespace {

// Pages of different heights, as a core's tabs give them: the home tab
// before and after its consoles start, and the consoles tab.
QByteArray tabPage(const QString& tab, const QByteArray& body)
{
    // An item line carries kind, id, 1 or 0 for enabled, value, text and, for a choice, its
    // options split by a bar. For the Home tab the first button is tab:home with 0, as the tab
    // being shown cannot be pressed, and the other two have 1.
    QByteArray page = "view\tOrvik\n";
    for (const QString& name : {QStringLiteral("Home"), QStringLiteral("Consoles"), QStringLiteral("Settings")})
        page +=
            QString("item\tbutton\ttab:%1\t%2\t\t%3\n").arg(name.toLower()).arg(name == tab ? 0 : 1).arg(name).toUtf8();
    return page + body + "item\tmuted\tofficial\t1\t\tThe demo core. Official build.\nend\n";
}

// Idle, the page has 15 items with the tabs and the footer; working adds the update warning and
// makes 16. That extra item is what lets the two states differ in height.
QByteArray homePage(bool working)
{
    QByteArray body = "item\thead\th_hub\t1\t\tHub\n";
    body += working ? "item\ttext\tstatus\t1\t\t0 of 2 consoles working.\n" : "item\tok\tstatus\t1\t\tReady.\n";
    body += "item\ttext\thello\t1\t\tHello. This hub is the demo core: it was fetched, checked and unpacked into "
            "memory at this start.\n"
            "item\tmuted\twhere\t1\t\tPlatform linux, install folder /home/someone/.local/share/Orvik\n"
            "item\thead\th_device\t1\t\tDevice\n";
    body += QString("item\tchoice\tdevice\t%1\t0\tDevice\tFirst device|Second device\n").arg(working ? 0 : 1).toUtf8();
    body += QString("item\tbutton\tstart\t%1\t\tStart consoles\nitem\tbutton\tstop\t%2\t\tStop consoles\n")
                .arg(working ? 0 : 1)
                .arg(working ? 1 : 0)
                .toUtf8();
    body += "item\thead\th_update\t1\t\tUpdates\n"
            "item\tmuted\tupdate_note\t1\t\tUpdate closes the hub; Orvik starts again and fetches the newest core.\n";
    if (working)
        body += "item\twarn\tupdate_warn\t1\t\tUpdate stops the consoles that are working.\n";
    return tabPage("Home", body + "item\tbutton\tupdate\t1\t\tUpdate\n");
}

QByteArray consolesPage(int percent)
{
    // One arg() call fills both %1 markers and leaves the percent sign behind them, so 10 gives
    // "10%, pi is about". Two such pages differ only in these numbers and keep their nine items.
    return tabPage("Consoles",
                   QString("item\thead\th_consoles\t1\t\tConsoles\n"
                           "item\ttext\tconsole1\t1\t\tConsole 1 on First device: %1%, pi is about 3.14159\n"
                           "item\ttext\tconsole2\t1\t\tConsole 2 on First device: %1%, pi is about 3.14160\n"
                           "item\tbutton\tstart\t0\t\tStart consoles\n"
                           "item\tbutton\tstop\t1\t\tStop consoles\n")
                       .arg(percent)
                       .toUtf8());
}

// Makes failure messages readable: heights of 400 and 420 give "400, 420", an empty list "no
// resize".
std::string heights(const QList<QSize>& sizes)
{
    std::string text;
    for (const QSize& size : sizes)
        text += (text.empty() ? "" : ", ") + std::to_string(size.height());
    return text.empty() ? "no resize" : text;
}

}  // namespace

TEST_F(Shell, APageOfAnotherHeightIsReachedInOneStep)
{
    install(true, true);
    Sandbox::installScenario(*model, "sink");
    Window window(*model);
    window.show();
    // Waits for the process and not for items, since this test supplies the pages itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->running(); }, 20000));
    model->readOutput(homePage(false));
    QTest::qWait(200);
    ResizeCounter counter;
    window.installEventFilter(&counter);
    // The order matters, as each step is measured against the size the one before it left.
    const std::pair<const char*, QByteArray> steps[] = {
        {"consoles start", homePage(true)},         {"to the consoles tab", consolesPage(10)},
        {"a console's progress", consolesPage(20)}, {"back home", homePage(true)},
        {"consoles stop", homePage(false)},         {"to the consoles tab again", consolesPage(30)},
    };
    // A set, so coming back to a known height adds nothing: seven readings should give at least
    // three heights, for home idle, home working and consoles.
    QSet<int> seen{window.height()};
    for (const auto& [what, page] : steps) {
        const QSize before = window.size();
        counter.sizes.clear();
        model->readOutput(page);
        QTest::qWait(150);
        const QSize after = window.size();
        seen.insert(after.height());
        // An unchanged size allows no resize at all, since a detour that returns would still
        // flicker. A changed one allows exactly one, to the final size: going through 600 to reach
        // 640 fails.
        if (after == before)
            EXPECT_TRUE(counter.sizes.isEmpty()) << what << ": went through " << heights(counter.sizes);
        else
            EXPECT_TRUE(counter.sizes == QList<QSize>{after})
                << what << ": went through " << heights(counter.sizes) << " to reach " << after.height();
        EXPECT_EQ(window.height(), window.page()->height()) << what;
    }
    EXPECT_GE(seen.size(), 3) << "the pages are meant to differ in height";
    model->quit();
}

TEST_F(Shell, TheWindowKeepsItsHeightUntilTheLoadersFirstPage)
{
    install(false, false);
    Window window(*model);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->native() && !model->items().isEmpty(); }, 5000));
    QTest::qWait(100);
    const int setupHeight = window.height();
    // Laid while the setup page is already up, so that continue finds both parts and can start the
    // loader.
    Sandbox::touch(model->stamp("python", QString::fromUtf8(Baked::pythonSha)));
    Sandbox::touch(model->stamp("libs", QString::fromUtf8(Baked::libsSha)));
    ResizeCounter counter;
    window.installEventFilter(&counter);
    model->clicked(Item{"button", "continue", true, {}, "Continue", {}});
    EXPECT_TRUE(model->items().isEmpty()) << "the setup page is meant to go at once";
    // Runs the events already pending, so a shrink queued by the emptied page would show in the
    // next check.
    QTest::qWait(0);
    EXPECT_EQ(window.height(), setupHeight) << "the window shrank while the loader starts";
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 3; }, 20000));
    QTest::qWait(150);
    EXPECT_NE(window.height(), setupHeight);
    EXPECT_TRUE(counter.sizes == QList<QSize>{window.size()}) << "went through " << heights(counter.sizes);
    model->quit();
}

// The kept height is the host's own, for its own emptying: an empty page
// the loader sends follows the content at once, and a loader that shows
// nothing gets the kept height for a moment only.
TEST_F(Shell, AnEmptyPageOfTheLoadersOwnIsAPage)
{
    install(true, true);
    Window window(*model);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 3; }, 20000));
    QTest::qWait(150);
    const int pageHeight = window.height();
    const int emptyHeight = PageRules::pageHeight(0, 10000);
    // If the two heights were equal, the check after the empty page could not tell a window that
    // followed from one that stayed.
    ASSERT_GT(pageHeight, emptyHeight);
    model->readOutput("view\nend\n");
    QTest::qWait(50);
    EXPECT_EQ(window.height(), emptyHeight) << "an empty page from the loader kept the window's height";
    model->quit();

    Sandbox silent;
    auto sinkModel = silent.model();
    Sandbox::installScenario(*sinkModel, "sink");
    Sandbox::touch(sinkModel->stamp("python", QString::fromUtf8(Baked::pythonSha)));
    Sandbox::touch(sinkModel->stamp("libs", QString::fromUtf8(Baked::libsSha)));
    // Both stamps are in place, which would lead straight to the loader; the setup page is asked
    // for to have a height to keep.
    sinkModel->showNative();
    Window sinkWindow(*sinkModel);
    sinkWindow.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sinkModel->native() && !sinkModel->items().isEmpty(); }, 5000));
    QTest::qWait(100);
    const int setupHeight = sinkWindow.height();
    ASSERT_GT(setupHeight, emptyHeight);
    sinkModel->clicked(Item{"button", "continue", true, {}, "Continue", {}});
    ASSERT_TRUE(sinkModel->running());
    // Looks halfway through the wait, when the height must still be kept. The next check allows
    // one more full wait, so the window has about one and a half waits from the click to shrink.
    QTest::qWait(Model::firstPageWaitMs / 2);
    EXPECT_EQ(sinkWindow.height(), setupHeight) << "kept while the loader starts";
    EXPECT_TRUE(QTest::qWaitFor([&] { return sinkWindow.height() == emptyHeight; }, Model::firstPageWaitMs))
        << "still " << sinkWindow.height() << " after the wait";
    sinkModel->quit();
}
