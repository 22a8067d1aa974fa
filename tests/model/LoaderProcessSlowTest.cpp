/*
 * Times the blocking quit() against a loader that stays after its input is closed.
 */
#include "support/Sandbox.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

TEST(SupervisionSlow, LoaderThatIgnoresEndOfInputIsTerminatedAfter15Seconds)
{
    Sandbox sandbox;
    auto model = sandbox.model();
    Sandbox::installScenario(*model, "ignore");
    model->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->items().isEmpty(); }, 20000));

    QElapsedTimer timer;
    timer.start();
    model->quit();
    const qint64 waited = timer.elapsed();
    // Slightly under 15 seconds, to allow for timer rounding; a terminate that came early would
    // still fail.
    EXPECT_GE(waited, 14900);
    EXPECT_LT(waited, 20000);
    const QString marker = model->root() + "/scenario/terminated";
    // The marker is polled, since the loader may write it only after quit() has returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !readText(marker).isEmpty(); }, 5000)) << "no terminate request";
    EXPECT_FALSE(readText(model->root() + "/scenario/eof").isEmpty()) << "the input was not closed";
    EXPECT_TRUE(model->error().isEmpty());
}
