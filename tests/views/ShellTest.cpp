#include "support/Sandbox.h"

#include "app/Delegate.h"
#include "app/Window.h"
#include "model/Baked.h"
#include "views/Page.h"

#include <QResizeEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class Shell : public ::testing::Test {
protected:
    Sandbox sandbox;
    std::unique_ptr<Model> model = sandbox.model();
    bool setupPageSeen = false;

    void SetUp() override
    {
        QObject::connect(model.get(), &Model::changed, [this] { setupPageSeen |= model->native() && !model->items().isEmpty(); });
    }
    void install(bool python, bool libs) const
    {
        Sandbox::installScenario(*model, "echo");
        if (python)
            Sandbox::touch(model->stamp("python", QString::fromUtf8(Baked::pythonSha)));
        if (libs)
            Sandbox::touch(model->stamp("libs", QString::fromUtf8(Baked::libsSha)));
    }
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 3; }, 20000));
    EXPECT_FALSE(model->native());
    EXPECT_FALSE(setupPageSeen);
    EXPECT_EQ(window.width(), Page::width);
    EXPECT_EQ(window.height(), window.page()->height());
    model->quit();
}

TEST_F(Shell, MissingPartsShowTheSetupPage)
{
    for (const auto& [python, libs] : {std::pair{false, false}, {true, false}, {false, true}}) {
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
    Sandbox::installScenario(*model, "live");
    Window window(*model);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 8; }, 20000));
    QTest::qWait(300);  // the first page settles
    const QSize settled = window.size();
    ResizeCounter counter;
    window.installEventFilter(&counter);
    const Items first = model->items();
    QTest::qWait(2500);
    ASSERT_NE(model->items(), first) << "no page came while watching";
    EXPECT_TRUE(counter.sizes.isEmpty()) << "resized " << counter.sizes.size() << " times while the content kept its height";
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
    EXPECT_FALSE(window->isVisible()) << "the window stayed while the loader takes its time";
    EXPECT_TRUE(model->running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->running(); }, 20000));
    EXPECT_EQ(seen("ended"), "ended\n") << "the loader did not end by itself";
    EXPECT_TRUE(seen("terminated").isEmpty());
    delete window;
}
