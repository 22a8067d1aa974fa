/*
 * Runs the window and its model against scripted loader scenarios in a sandbox folder. A test
 * first installs a scenario and the stamps of the runtime parts, then makes a Window, and waits in
 * the event loop until the model's items or running state show how far things have come. The model
 * is the shared state: the loader's pages arrive in it and the window takes its size from the page
 * built from them. The later tests watch resize events to see that the window moves only when the
 * content's height changes.
 */
#include "support/Sandbox.h"

#include "app/Delegate.h"
#include "app/Window.h"
#include "model/Baked.h"
#include "views/Page.h"

#include <QResizeEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The sandbox is declared before the model because the model is made from it; members are
// destroyed in reverse order, so the sandbox also outlives the model.
class Shell : public ::testing::Test {
protected:
    Sandbox sandbox;
    std::unique_ptr<Model> model = sandbox.model();
    // Latches once set, so a setup page that appears only briefly before the loader's page is
    // still noticed.
    bool setupPageSeen = false;

    void SetUp() override
    {
        QObject::connect(model.get(), &Model::changed, [this] { setupPageSeen |= model->native() && !model->items().isEmpty(); });
    }
    // A part counts as installed when the stamp for its name and checksum exists, so leaving one
    // out is enough to make that part missing. This has to run before the window is made.
    void install(bool python, bool libs) const
    {
        Sandbox::installScenario(*model, "echo");
        if (python)
            Sandbox::touch(model->stamp("python", QString::fromUtf8(Baked::pythonSha)));
        if (libs)
            Sandbox::touch(model->stamp("libs", QString::fromUtf8(Baked::libsSha)));
    }
    // Reads a note left in the scenario's folder; the tests take empty text to mean that the event
    // did not happen.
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
    // Waiting runs the event loop, which the loader's output needs to reach the model. The 20
    // seconds are only an upper bound, as the wait ends once the three items are there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 3; }, 20000));
    EXPECT_FALSE(model->native());
    EXPECT_FALSE(setupPageSeen);
    EXPECT_EQ(window.width(), Page::width);
    EXPECT_EQ(window.height(), window.page()->height());
    model->quit();
}

// Covers neither part, python alone and libs alone: one missing part is enough to keep the loader
// from running and to show a page ending in the continue item.
TEST_F(Shell, MissingPartsShowTheSetupPage)
{
    for (const auto& [python, libs] : {std::pair{false, false}, {true, false}, {false, true}}) {
        // Each case gets its own sandbox, otherwise the stamps of an earlier case would still
        // count and the last one would find both parts installed.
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
        EXPECT_EQ(freshModel->items().last().id, "continue");
    }
}

// After the close the loader must end without being terminated, and a loader that stops this way
// must leave neither an error nor the setup page behind.
TEST_F(Shell, ClosingTheWindowStopsTheLoaderFirst)
{
    install(true, true);
    auto* window = new Window(*model);
    new Delegate(*model, *window);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 3; }, 20000));
    window->close();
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
    // The size in a resize event is the new one, so the list shows the heights in the order the
    // window took them. Returning false passes the event on, and the window still handles it.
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
    // Takes the place of the echo scenario while the stamps stay valid.
    Sandbox::installScenario(*model, "live");
    Window window(*model);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 8; }, 20000));
    QTest::qWait(300);  // the first page settles
    const QSize settled = window.size();
    ResizeCounter counter;
    // Installed only after the window has settled, so the resizes of the first layout are not
    // counted.
    window.installEventFilter(&counter);
    const Items first = model->items();
    QTest::qWait(2500);
    // Without a changed page during the wait, the absence of resizes would prove nothing.
    ASSERT_NE(model->items(), first) << "no page came while watching";
    EXPECT_TRUE(counter.sizes.isEmpty()) << "resized " << counter.sizes.size() << " times while the content kept its height";
    EXPECT_EQ(window.size(), settled);
    model->quit();
}

// Visibility and the running state are checked straight after close, with no wait between: the
// window must be gone while the loader is still working. Only then is the loader given time to end
// and leave its own note.
TEST_F(Shell, ClosingTakesTheWindowOffScreenAtOnce)
{
    install(true, true);
    Sandbox::installScenario(*model, "live");
    auto* window = new Window(*model);
    new Delegate(*model, *window);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 8; }, 20000));
    window->close();
    EXPECT_FALSE(window->isVisible()) << "the window stayed while the loader takes its time";
    EXPECT_TRUE(model->running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->running(); }, 20000));
    EXPECT_EQ(seen("ended"), "ended\n") << "the loader did not end by itself";
    EXPECT_TRUE(seen("terminated").isEmpty());
    delete window;
}

namespace {

// Pages of different heights, as a core's tabs give them: each switch must
// take the window straight to the new page's height.
const QByteArray tabs = "item\tbutton\ttab:home\t%1\t\tHome\n"
                        "item\tbutton\ttab:consoles\t%2\t\tConsoles\n";
// Twelve items against five on the consoles page make the two heights differ, which the test
// relies on.
const QByteArray homePage = "item\thead\th_hub\t1\t\tHub\n"
                            "item\ttext\tstatus\t1\t\t2 of 2 consoles working.\n"
                            "item\ttext\thello\t1\t\tHello. This hub was fetched, checked and unpacked into memory at this start.\n"
                            "item\tmuted\twhere\t1\t\tPlatform linux, install folder /somewhere/rather/long/to/wrap\n"
                            "item\thead\th_device\t1\t\tDevice\n"
                            "item\tchoice\tdevice\t0\t0\tDevice\tOne|Two\n"
                            "item\tbutton\tstart\t0\t\tStart consoles\n"
                            "item\tbutton\tstop\t1\t\tStop consoles\n"
                            "item\thead\th_update\t1\t\tUpdates\n"
                            "item\tmuted\tupdate_note\t1\t\tUpdate closes the hub and starts again.\n"
                            "item\twarn\tupdate_warn\t1\t\tUpdate stops the consoles that are working.\n"
                            "item\tbutton\tupdate\t1\t\tUpdate\n";
// Both rows use the same placeholder, so one number fills both; the percent sign after it stays,
// and 7 gives 7%. The text keeps its line count as the number grows.
const QByteArray consolesPage = "item\thead\th_consoles\t1\t\tConsoles\n"
                                "item\ttext\tconsole1\t1\t\tConsole 1 on One: %1%, pi is about 3.14159\n"
                                "item\ttext\tconsole2\t1\t\tConsole 2 on One: %1%, pi is about 3.14160\n"
                                "item\tbutton\tstart\t0\t\tStart consoles\n"
                                "item\tbutton\tstop\t1\t\tStop consoles\n";
const QByteArray footer = "item\tmuted\tofficial\t1\t\tThe demo core. Official build.\n";

// Used for failure messages: heights of 480 and then 612 give "480, 612", and an empty list gives
// "no resize".
std::string heights(const QList<QSize>& sizes)
{
    std::string text;
    for (const QSize& size : sizes)
        text += (text.empty() ? "" : ", ") + std::to_string(size.height());
    return text.empty() ? "no resize" : text;
}

// Builds a whole page from the view line to the end line. The percentage matters only for the
// consoles page, as the home page has no place for it.
QByteArray tabPage(bool home, int percent)
{
    const QByteArray body = home ? homePage : QString::fromUtf8(consolesPage).arg(percent).toUtf8();
    // The shown tab gets flag 0, which marks it as selected, and the other gets 1: for home that
    // is 0 and 1. The body is added after the numbers are filled in, so percent signs in it are
    // not taken for placeholders.
    return "view\tOrvik\n" + QString::fromUtf8(tabs).arg(home ? 0 : 1).arg(home ? 1 : 0).toUtf8() + body + footer + "end\n";
}

}  // namespace

TEST_F(Shell, APageOfAnotherHeightIsReachedInOneStep)
{
    install(true, true);
    Sandbox::installScenario(*model, "sink");
    Window window(*model);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->running(); }, 20000));
    // The test hands pages to the model itself, so it decides their order and timing. The first is
    // the home page, matching the starting value of wasHome.
    model->readOutput(tabPage(true, 0));
    QTest::qWait(200);
    ResizeCounter counter;
    window.installEventFilter(&counter);
    int percent = 0;
    bool wasHome = true;
    // The sequence switches both ways and also shows the consoles page twice in a row, where only
    // the number changes, from 21 to 28.
    for (const bool home : {false, true, false, false, true, false}) {
        const QSize before = window.size();
        // Cleared before each page, so the list holds only the resizes that this page causes.
        counter.sizes.clear();
        model->readOutput(tabPage(home, percent += 7));
        QTest::qWait(150);
        const QSize after = window.size();
        if (home != wasHome)
            EXPECT_NE(after.height(), before.height()) << "the two pages are meant to differ in height";
        wasHome = home;
        // An unchanged size allows no resize at all, not even one away and back. A changed size
        // allows exactly one, straight to the final value, so passing through a height in between
        // fails.
        if (after == before)
            EXPECT_TRUE(counter.sizes.isEmpty()) << (home ? "home" : "consoles");
        else
            EXPECT_TRUE(counter.sizes == QList<QSize>{after}) << (home ? "home" : "consoles") << ": went through " << heights(counter.sizes) << " to reach " << after.height();
        EXPECT_EQ(window.height(), window.page()->height());
    }
    model->quit();
}
