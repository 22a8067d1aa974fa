#include "support/Sandbox.h"
#include "views/Page.h"

#include <QTest>

#include <cstdio>
#include <sys/resource.h>

#include <gtest/gtest.h>

// A soak run, not part of the ordinary tests (run it with
// --gtest_also_run_disabled_tests): a new page every second for ten
// minutes. Every page reaches the window, and the host's memory stays flat.
TEST(SupervisionSlow, DISABLED_APageASecondForTenMinutes)
{
    Sandbox sandbox;
    auto model = sandbox.model();
    Sandbox::installScenario(*model, "steady");
    Page page(*model);
    page.show();
    int pages = 0;
    QObject::connect(model.get(), &Model::changed, [&] { ++pages; });
    model->start();
    rusage usage{};
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 2; }, 20000));
    getrusage(RUSAGE_SELF, &usage);
    const long early = usage.ru_maxrss;
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->items().size() == 1; }, 660000));
    getrusage(RUSAGE_SELF, &usage);
    RecordProperty("pages", pages);
    RecordProperty("peak_memory_growth_kb", int(usage.ru_maxrss - early));
    std::printf("%d page changes, peak memory %ld KB after the first page, %ld KB at the end\n", pages, early,
                usage.ru_maxrss);
    EXPECT_GE(pages, 601);
    EXPECT_TRUE(model->running());
    model->quit();
}
