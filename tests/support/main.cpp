#include <gtest/gtest.h>

// Two programs' main: the core part's, for the suites of folders that link
// no widgets, and the widgets part's (ORVIK_TEST_WIDGETS), which needs a
// QApplication and a platform for it.
#ifdef ORVIK_TEST_WIDGETS
#include <QApplication>
using Application = QApplication;
#else
#include <QCoreApplication>
using Application = QCoreApplication;
#endif

int main(int argc, char** argv)
{
#ifdef ORVIK_TEST_WIDGETS
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
