// A loader that floods the page reader past its bounds, against the host's
// model and window: the page on screen stays, its button still works and
// the loader is still served, and the host's peak memory stays near its
// idle peak. Each flood runs in a child (this program again, given the
// flood), so that each peak is its own.

#include "support/Sandbox.h"
#include "support/Sanitizers.h"

#include "app/Window.h"
#include "baked/Baked.h"
#include "views/PushButton.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr int waitMs = 60000;
// The bound on the host's peak memory over its idle peak, against any flood.
constexpr long peakGrowthBoundKb = 64 * 1024;

// This process's peak resident memory so far.
long peakMemoryKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const auto match =
        QRegularExpression(QStringLiteral("VmHWM:\\s*(\\d+)")).match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

bool showsText(const QWidget& root, const QString& text)
{
    const auto labels = root.findChildren<QLabel*>();
    return std::any_of(labels.cbegin(), labels.cend(),
                       [&](const QLabel* label) { return label->isVisible() && label->text() == text; });
}

PushButton* buttonNamed(const QWidget& root, const QString& text)
{
    for (auto* button : root.findChildren<PushButton*>())
        if (button->isVisible() && button->text() == text)
            return button;
    return nullptr;
}

// Runs a real event loop until `done` holds, looking every 10 ms. The loop
// reads the loader's pipe as soon as it has bytes, where qWaitFor would
// sleep between its looks and read a pipe's worth each time.
bool waitUntil(const std::function<bool()>& done, int limitMs)
{
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    look.start(10);
    if (!done())
        loop.exec();
    return done();
}

}  // namespace

// One flood, when this program was started for it.
TEST(PageFloodInChild, One)
{
    const QString flood = qEnvironmentVariable("ORVIK_FLOOD");
    if (flood.isEmpty())
        GTEST_SKIP() << "runs in the child of PageFloods";
    Sandbox sandbox;
    auto model = sandbox.model();
    // Installed: the window's first appearance starts the loader.
    Sandbox::installScenario(*model, flood);
    Sandbox::touch(model->stamp("python", QString::fromUtf8(Baked::pythonSha)));
    Sandbox::touch(model->stamp("libs", QString::fromUtf8(Baked::libsSha)));
    QList<Items> pages;
    QObject::connect(model.get(), &Model::changed, [&] {
        if (pages.isEmpty() || pages.last() != model->items())
            pages << model->items();
    });
    Window window(*model);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return showsText(window, "before the flood"); }, waitMs));
    const long idle = peakMemoryKb();
    const qsizetype before = pages.size();

    // Everything the loader wrote is in the pipe once it says so, at most a
    // pipe's worth away from the model; the click is read after all of it.
    const QString flooded = model->root() + "/scenario/flooded";
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(flooded); }, waitMs));
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(showsText(window, "before the flood"));
    PushButton* go = buttonNamed(window, "Go");
    ASSERT_NE(go, nullptr);
    ASSERT_TRUE(go->isEnabled());
    QTest::mouseClick(go, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return showsText(window, "clicked go"); }, waitMs));
    // No other page came between: the flood never reached the screen.
    ASSERT_EQ(pages.size(), before + 1) << "pages shown: " << pages.size();
    EXPECT_EQ(readText(model->root() + "/scenario/events.log"), "click\tgo\n") << "nothing else went to the loader";
    const long growth = peakMemoryKb() - idle;
    std::printf("peak growth %ld KB\n", growth);
    model->quit();
}

TEST(PageFloods, PageOnScreenStaysAndTheLoaderIsServed)
{
    for (const char* flood :
         {"flood-items", "flood-options", "flood-bytes", "flood-menu", "flood-menus", "flood-lines"}) {
        SCOPED_TRACE(flood);
        QElapsedTimer clock;
        clock.start();
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVIK_FLOOD"), QString::fromLatin1(flood));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=PageFloodInChild.One")});
        ASSERT_TRUE(child.waitForFinished(2 * waitMs));
        const QString output = QString::fromUtf8(child.readAll());
        std::printf("%s: %lld ms\n", flood, static_cast<long long>(clock.elapsed()));
        ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
        const auto match = QRegularExpression(QStringLiteral("peak growth (-?\\d+) KB")).match(output);
        ASSERT_TRUE(match.hasMatch()) << output.toStdString();
        const long growth = match.captured(1).toLong();
        RecordProperty(flood, int(growth));
        std::printf("%s: the host's peak memory grew by %ld KB\n", flood, growth);
        if (!ORVIK_ADDRESS_SANITIZER) {
            EXPECT_LT(growth, peakGrowthBoundKb) << "peak memory grew by " << growth << " KB";
        }
    }
}
