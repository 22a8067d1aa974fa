#include "PageOnScreen.h"

#include "views/Announcer.h"
#include "views/PushButton.h"
#include "views/Switch.h"
#include "views/TabButton.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>

namespace {

const QByteArray everyKind = "item\thead\th\t1\t\tTitle\n"
                             "item\ttext\tt\t1\t\tline %1\n"
                             "item\tok\to\t1\t\tdone\n"
                             "item\tbutton\tstart\t1\t\tStart\n"
                             "item\tbutton\tstop\t0\t\tStop\n"
                             "item\tcheck\tc\t1\t1\tAlerts\n"
                             "item\tchoice\tch\t1\t1\tDevice\ta|b|c\n"
                             "item\tinput\ti\t1\t\tName\n"
                             "item\tbutton\ttab:home\t0\t\tHome\n"
                             "item\tbutton\ttab:more\t1\t\tMore\n"
                             "item\tmuted\tofficial\t1\t\tfooter\n";

QByteArray withLine(int n)
{
    return QString::fromUtf8(everyKind).arg(n).toUtf8();
}

QImage picture(QWidget& widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

TEST_F(PageOnScreen, UnchangedItemsKeepTheirViews)
{
    showPage(withLine(1));
    const QStringList ids{"c1", "start", "stop", "c", "ch", "i", "tab:home", "tab:more", "c2", "c3"};
    QHash<QString, QWidget*> before;
    for (const QString& id : ids) {
        before.insert(id, find<QWidget>(id));
        ASSERT_NE(before[id], nullptr) << qPrintable(id);
    }
    const int made = page->viewsMade();

    showPage(withLine(2));
    for (const QString& id : ids)
        EXPECT_EQ(find<QWidget>(id), before[id]) << qPrintable(id);
    EXPECT_EQ(page->viewsMade(), made) << "an update of one line made new views";

    // A changed type takes a new view for that row alone.
    QByteArray retyped = withLine(2);
    retyped.replace("item\tcheck\tc\t1\t1\tAlerts", "item\tbutton\tc\t1\t\tAlerts");
    showPage(retyped);
    ASSERT_NE(find<PushButton>("c"), nullptr);
    EXPECT_EQ(find<Switch>("c"), nullptr);
    EXPECT_EQ(find<QWidget>("start"), before["start"]);
    EXPECT_EQ(page->viewsMade(), made + 1);
}

TEST_F(PageOnScreen, AnUpdateDrawsWhatAFreshPageDraws)
{
    const QByteArray head = "item\thead\th1\t1\t\tFirst\n";
    const QByteArray buttons = "item\tbutton\ta\t1\t\tStart\nitem\tbutton\tb\t1\t\tStop\nitem\tbutton\tc\t1\t\tMore\n";
    const QByteArray second = "item\thead\th2\t1\t\tSecond\nitem\ttext\tt\t1\t\tbody\nitem\tcheck\ts\t1\t0\tAlerts\n";
    const QByteArray tabs = "item\tbutton\ttab:x\t0\t\tX\nitem\tbutton\ttab:y\t1\t\tY\n";
    const struct {
        const char* what;
        QByteArray before, after;
    } cases[] = {
        {"a card inserted above", head + buttons, second + head + buttons},
        {"a card removed", second + head + buttons, head + buttons},
        {"cards reordered", head + buttons + second, second + head + buttons},
        {"buttons reordered", head + buttons,
         head + "item\tbutton\tc\t1\t\tMore\nitem\tbutton\ta\t1\t\tStart\nitem\tbutton\tb\t1\t\tStop\n"},
        {"a button removed from its row", head + buttons,
         head + "item\tbutton\ta\t1\t\tStart\nitem\tbutton\tc\t1\t\tMore\n"},
        {"a block inserted between buttons", head + buttons,
         head
             + "item\tbutton\ta\t1\t\tStart\nitem\ttext\tn\t1\t\tnew\nitem\tbutton\tb\t1\t\tStop\n"
               "item\tbutton\tc\t1\t\tMore\n"},
        {"a head splits a card", head + buttons + "item\ttext\tt\t1\t\tbody\n",
         head
             + "item\tbutton\ta\t1\t\tStart\nitem\thead\th3\t1\t\tThird\nitem\tbutton\tb\t1\t\tStop\n"
               "item\tbutton\tc\t1\t\tMore\nitem\ttext\tt\t1\t\tbody\n"},
        {"tabs come and go", tabs + head + buttons, head + tabs + buttons},
        {"a title goes", head + buttons, buttons},
        {"the primary button moves", head + buttons,
         head + "item\tbutton\ta\t0\t\tStart\nitem\tbutton\tb\t1\t\tStop\nitem\tbutton\tc\t1\t\tMore\n"},
        {"ids shared and missing", "item\ttext\t\t1\t\tone\nitem\ttext\t\t1\t\ttwo\nitem\tbutton\tx\t1\t\tGo\n",
         "item\ttext\t\t1\t\tzero\nitem\ttext\t\t1\t\tone\nitem\ttext\t\t1\t\ttwo\nitem\tbutton\tx\t1\t\tGo\n"},
    };
    for (const auto& step : cases) {
        showPage(step.before);
        showPage(step.after);
        Page fresh(*model);
        fresh.setFixedWidth(Page::windowWidth);
        fresh.show();
        QTest::qWait(0);
        QCoreApplication::processEvents();
        ASSERT_EQ(page->height(), fresh.height()) << step.what;
        EXPECT_TRUE(picture(*page) == picture(fresh)) << step.what;
    }
}

TEST_F(PageOnScreen, ScrollPositionSurvivesAndIsClampedWhenShorter)
{
    QByteArray many;
    for (int i = 0; i < 80; ++i)
        many += "item\ttext\tt" + QByteArray::number(i) + "\t1\t\tline " + QByteArray::number(i) + "\n";
    showPage(many);
    QScrollBar* bar = page->findChild<QScrollArea*>()->verticalScrollBar();
    // The position set next is checked, which says whether the wait was long enough.
    static_cast<void>(QTest::qWaitFor([&] { return bar->maximum() > 400; }, 2000));
    bar->setValue(400);
    QByteArray changed = many;
    changed.replace("line 3\n", "line three\n");
    showPage(changed);
    QTest::qWait(20);
    EXPECT_EQ(bar->value(), 400);

    showPage(many.left(many.indexOf("item\ttext\tt40\t")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->maximum() < 400; }, 2000));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_LT(bar->maximum(), 400);
}

TEST_F(PageOnScreen, WhatTheUserIsDoingSurvivesAnUpdateOfAnotherRow)
{
    showPage(withLine(1));
    page->activateWindow();

    // A press held across an update is a click when it ends.
    auto* start = find<PushButton>("start");
    ASSERT_NE(start, nullptr);
    QTest::mousePress(start, Qt::LeftButton);
    showPage(withLine(2));
    ASSERT_EQ(find<PushButton>("start"), start);
    QTest::mouseRelease(start, Qt::LeftButton);
    ASSERT_TRUE(waitForEvents("text\ti\t\nclick\tstart\n"));

    // Keyboard focus stays on its control, also when a card comes in above it.
    start->setFocus();
    showPage(withLine(3));
    EXPECT_EQ(QApplication::focusWidget(), start);
    showPage("item\thead\tnew\t1\t\tNew card\nitem\ttext\tn\t1\t\tabove\n" + withLine(3));
    EXPECT_EQ(find<PushButton>("start"), start);
    EXPECT_EQ(QApplication::focusWidget(), start);

    // An open menu stays open, and a pick in it is sent.
    auto* menu = find<QComboBox>("ch");
    ASSERT_NE(menu, nullptr);
    menu->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->view()->isVisible(); }, 2000));
    showPage(withLine(4));
    QTest::qWait(20);
    EXPECT_TRUE(menu->view()->isVisible()) << "the update closed the menu";
    menu->view()->setCurrentIndex(menu->model()->index(2, 0));
    QTest::keyClick(menu->view(), Qt::Key_Return);
    ASSERT_TRUE(waitForEvents("text\ti\t\nclick\tstart\nchoice\tch\t2\n"));
    EXPECT_EQ(menu->currentIndex(), 1) << "the menu kept a pick the page did not confirm";
}

TEST_F(PageOnScreen, TabOrderFollowsThePage)
{
    showPage("item\tbutton\tlast\t1\t\tLast\n");
    // Views made later are put before it in the page: the order must follow the page.
    showPage("item\tinput\ti\t1\t\tName\nitem\tcheck\tc\t1\t0\tAlerts\nitem\tbutton\toff\t0\t\tOff\n"
             "item\tchoice\tch\t1\t0\tDevice\ta|b\nitem\tbutton\tlast\t1\t\tLast\n");
    page->activateWindow();
    ASSERT_NE(find<QLineEdit>("i"), nullptr);
    find<QLineEdit>("i")->setFocus();
    QStringList reached;
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(reached, (QStringList{"c", "ch", "last"})) << "the disabled button is skipped";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "ch");

    ASSERT_NE(find<PushButton>("last"), nullptr);
    find<PushButton>("last")->setFocus();
    QTest::keyClick(find<PushButton>("last"), Qt::Key_Space);
    ASSERT_TRUE(waitForEvents("text\ti\t\nclick\tlast\n"));
}

// What a listener gets: no Tab stop that says nothing, Tab wrapping round
// the page, each control heard with its card's words, and the changes
// announced without the focus moving.
TEST_F(PageOnScreen, HeardAsWellAsSeen)
{
    const QByteArray python = "item\thead\tpy\t1\t\tPython 3.13\nitem\tmuted\tpys\t1\t\tNot installed\n";
    const QByteArray emulator = "item\tgap\tg\t1\t\t\nitem\thead\temu\t1\t\tEmulator\n"
                                "item\twarn\temus\t1\t\tNot found.\nitem\tbutton\tget\t1\t\tOpen site\n"
                                "item\tbutton\tgo\t1\t\tContinue\n";
    showPage(python + "item\tbutton\tinstall\t1\t\tInstall Python\n" + emulator);
    page->activateWindow();
    auto* install = find<PushButton>("install");
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->accessibleDescription(), "Not installed");
    EXPECT_EQ(find<PushButton>("get")->accessibleDescription(), "Not found.");

    install->setFocus(Qt::TabFocusReason);
    QStringList reached;
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_FALSE(focused->accessibleName().isEmpty() && focused->objectName().isEmpty());
        reached << focused->objectName();
    }
    EXPECT_EQ(reached, (QStringList{"get", "go", "install"})) << "Tab visits the controls and wraps";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "go");

    // The install starts: the focus waits in its card, on its line.
    install->setFocus(Qt::TabFocusReason);
    showPage(python + "item\tbutton\tinstall\t0\t\tInstall Python\n" + emulator
             + "item\tmuted\tstatus\t1\t\tDownloading Python... 1 of 9 MB\n");
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QString()) << "not another card's button";
    EXPECT_EQ(qobject_cast<QLabel*>(QApplication::focusWidget())->text(), "Not installed");
    EXPECT_EQ(page->announcer().lastSaid(), "Downloading Python... 1 of 9 MB");

    // Progress comes faster than a listener follows: the latest is heard
    // once the interval has passed, and only it.
    const int said = page->announcer().said();
    for (int mb = 2; mb <= 9; ++mb)
        showPage(python + "item\tbutton\tinstall\t0\t\tInstall Python\n" + emulator
                 + QStringLiteral("item\tmuted\tstatus\t1\t\tDownloading Python... %1 of 9 MB\n").arg(mb).toUtf8());
    EXPECT_EQ(page->announcer().said(), said);
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->announcer().said() == said + 1; }, Announcer::pacedIntervalMs * 2));
    EXPECT_EQ(page->announcer().lastSaid(), "Downloading Python... 9 of 9 MB");

    // It ends: "Installed" is heard, and the focus goes to the next step.
    showPage("item\thead\tpy\t1\t\tPython 3.13\nitem\tok\tpys\t1\t\tInstalled\n" + emulator);
    EXPECT_EQ(page->announcer().lastSaid(), "Installed");
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "get");

    // An error in a card on screen is heard once the alerts' interval
    // has passed since "Installed", the alert before it.
    const int installed = page->announcer().said();
    showPage("item\thead\tpy\t1\t\tPython 3.13\nitem\tok\tpys\t1\t\tInstalled\n" + emulator
             + "item\terror\terror\t1\t\tError 131\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->announcer().said() > installed; }, Announcer::alertIntervalMs * 2));
    EXPECT_EQ(page->announcer().said(), installed + 1);
    EXPECT_EQ(page->announcer().lastSaid(), "Error 131");
}

// A burst of alerts: one page after another changing an error line, then
// one page adding many warnings. At most one alert notice every interval;
// the alerts that came meanwhile are one notice that counts them and ends
// with the latest alert's text.
TEST_F(PageOnScreen, BurstsOfAlertsArePaced)
{
    EXPECT_EQ(Announcer::alertsNotice(1, "Disk full"), "Disk full");
    EXPECT_EQ(Announcer::alertsNotice(3, "Disk full"), "3 new alerts. Disk full");

    const QByteArray head = "item\thead\th\t1\t\tConsoles\nitem\ttext\tt\t1\t\tRunning\n";
    const auto error = [&](int n) { return head + "item\terror\te\t1\t\t" + QByteArray::number(n) + " failed\n"; };
    showPage(head);
    // What the announcer said, as it says it, with when.
    struct Said {
        QString text;
        qint64 atMs;
    };
    QList<Said> said;
    const int baseline = page->announcer().said();
    QElapsedTimer clock;
    clock.start();
    const auto listen = [&](int forMs) {
        const qint64 until = clock.elapsed() + forMs;
        while (clock.elapsed() < until) {
            if (page->announcer().said() > said.size() + baseline)
                said.append({page->announcer().lastSaid(), clock.elapsed()});
            QTest::qWait(5);
        }
    };

    // 60 pages over about 3 s, each changing the error line.
    constexpr int pages = 60;
    for (int n = 1; n <= pages; ++n) {
        showPage(error(n));
        listen(30);
    }
    listen(Announcer::alertIntervalMs + 500);
    ASSERT_GE(said.size(), 2);
    EXPECT_EQ(said.first().text, "1 failed") << "the first alert is heard at once";
    EXPECT_LT(said.first().atMs, 200);
    int heard = 1;
    // A notice that came after one alert alone says it alone (a slow build
    // may show the pages further apart than the interval).
    const QRegularExpression combined(QStringLiteral("^(?:(\\d+) new alerts\\. )?(\\d+) failed$"));
    for (qsizetype i = 1; i < said.size(); ++i) {
        SCOPED_TRACE(said[i].text.toStdString());
        // Timers may fire a few percent early.
        EXPECT_GE(said[i].atMs - said[i - 1].atMs, Announcer::alertIntervalMs * 95 / 100);
        const auto match = combined.match(said[i].text);
        ASSERT_TRUE(match.hasMatch());
        heard += match.captured(1).isEmpty() ? 1 : match.captured(1).toInt();
        // The latest alert of the ones counted is the one said.
        EXPECT_EQ(match.captured(2).toInt(), heard);
    }
    EXPECT_EQ(heard, pages) << "every alert is counted once";
    EXPECT_TRUE(said.last().text.endsWith(QStringLiteral("%1 failed").arg(pages))) << "the latest is said last";

    // One page adding 90 warnings to a card on screen (a page holds at
    // most 100 items): the first at once, since the interval has passed,
    // the other 89 as one notice after it.
    QTest::qWait(Announcer::alertIntervalMs + 200);
    const int before = page->announcer().said();
    QByteArray warnings = error(pages);
    for (int n = 1; n <= 90; ++n)
        warnings += "item\twarn\tw" + QByteArray::number(n) + "\t1\t\tWarning " + QByteArray::number(n) + "\n";
    showPage(warnings);
    EXPECT_EQ(page->announcer().said(), before + 1);
    EXPECT_EQ(page->announcer().lastSaid(), "Warning 1");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return page->announcer().said() == before + 2; }, Announcer::alertIntervalMs * 2));
    EXPECT_EQ(page->announcer().lastSaid(), "89 new alerts. Warning 90");
    QTest::qWait(Announcer::alertIntervalMs + 200);
    EXPECT_EQ(page->announcer().said(), before + 2);
}

// A control the page disables hands the focus to another control of its
// card, never to another card's.
TEST_F(PageOnScreen, TheFocusStaysInItsCard)
{
    const QByteArray updates = "item\tgap\tg\t1\t\t\nitem\thead\tu\t1\t\tUpdates\nitem\tbutton\tupdate\t1\t\tUpdate\n";
    const auto consoles = [&](const char* line, bool running) {
        return QByteArray("item\thead\th\t1\t\tConsoles\n") + line + "item\tbutton\tstart\t" + (running ? "0" : "1")
            + "\t\tStart consoles\nitem\tbutton\tstop\t" + (running ? "1" : "0") + "\t\tStop consoles\n" + updates;
    };
    showPage(consoles("item\tmuted\tnone\t1\t\tNo consoles yet.\n", false));
    page->activateWindow();
    find<PushButton>("start")->setFocus(Qt::TabFocusReason);
    showPage(consoles("item\ttext\tc1\t1\t\tConsole 1 working.\n", true));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "stop");
    showPage(consoles("item\tmuted\tc1\t1\t\tConsole 1 stopped.\n", false));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "start");
}
