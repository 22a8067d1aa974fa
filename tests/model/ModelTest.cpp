/*
 * Checks the model without a loader running: its fresh state, its install folder, its change
 * signal and the shared instance, and that the host's boot line is the loader's own. The Sandbox
 * comes first in the cases that build their own model, because the folder follows the environment
 * at the time the model is made.
 */
#include "support/Sandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

TEST(Model, FreshModel)
{
    Sandbox sandbox;
    auto model = sandbox.model();
    EXPECT_TRUE(model->native());
    EXPECT_TRUE(model->items().isEmpty());
    EXPECT_TRUE(model->texts().isEmpty());
    EXPECT_TRUE(model->status().isEmpty());
    EXPECT_TRUE(model->error().isEmpty());
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->root(), sandbox.path("data/Orvik"));
    EXPECT_TRUE(QFileInfo(model->root()).isDir());
    EXPECT_EQ(model->python(), sandbox.path("data/Orvik/runtime/bin/python3"));
}

// The install folder (whose runtime folder the loader's texts name) is the
// user's data folder: XDG_DATA_HOME when set, else ~/.local/share.
TEST(Model, RootFollowsTheDataFolder)
{
    Sandbox sandbox;
    EXPECT_EQ(sandbox.model()->root(), sandbox.path("data/Orvik"));
    // Each sandbox.model() call makes a new model, so the second one sees the variable gone and
    // falls back to the home folder.
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(sandbox.model()->root(), sandbox.path("home/.local/share/Orvik"));
}

TEST(Model, UnwritableDataLocationIsNotFatal)
{
    Sandbox sandbox;
    // A plain file stands where the data folder should be, so no folder can be made below it; the
    // model must still come up on its setup page.
    Sandbox::touch(sandbox.path("blocked"));
    qputenv("XDG_DATA_HOME", sandbox.path("blocked").toUtf8());
    auto model = sandbox.model();
    EXPECT_FALSE(QFileInfo(model->root()).isDir());
    EXPECT_TRUE(model->native());
}

TEST(Model, SharedIsCreatedOnceAcrossThreads)
{
    // Each thread writes its own slot, and the slots are read only after both waits, so the test
    // itself has no race.
    Model* seen[2] = {nullptr, nullptr};
    QThread* first = QThread::create([&] { seen[0] = &Model::shared(); });
    QThread* second = QThread::create([&] { seen[1] = &Model::shared(); });
    first->start();
    second->start();
    ASSERT_TRUE(first->wait(10000));
    ASSERT_TRUE(second->wait(10000));
    delete first;
    delete second;
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &Model::shared());
    // Whichever thread asks first, the model must belong to the application's thread, whose event
    // loop delivers its queued calls.
    EXPECT_EQ(Model::shared().thread(), QCoreApplication::instance()->thread());
}

TEST(Model, EveryObservableChangeNotifies)
{
    Sandbox sandbox;
    auto model = sandbox.model();
    int changes = 0;
    QObject::connect(model.get(), &Model::changed, [&] { ++changes; });
    model->setStatus("Downloading");
    model->setError("Error 133");
    model->setBusy(true);
    model->setText("name", "typed");
    model->showNative();
    // One signal for each call above, showNative() included although a fresh model is native
    // already.
    EXPECT_EQ(changes, 5);
    model->setStatus("Downloading");  // unchanged
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(model->texts().value("name"), "typed");
}

TEST(Baked, BootLineIsTheLoaders)
{
    const auto boot = withLoader("sys.stdout.write(loader.BOOT)\n");
    ASSERT_TRUE(boot);
    EXPECT_EQ(*boot, QByteArray(LoaderProcess::boot));
}
