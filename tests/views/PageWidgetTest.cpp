/*
 * Feeds tab-separated page text to a page widget, works the controls and compares the event lines
 * that come back. An item line here carries a type, an id, a flag, a value and a label, and a
 * choice adds its entries split by bars. Switches and menus do not take a new state from the
 * user's action: it has to come in a following page. Controls are looked up by id again after a
 * new page, since showing one may replace the widgets. The event log keeps growing within a test,
 * so later expectations repeat the earlier lines.
 */
#include "PageOnScreen.h"

#include "views/Page.h"
#include "views/PageRules.h"
#include "views/PushButton.h"
#include "views/Switch.h"
#include "views/TabButton.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

// Text rows and the labels of the switch and the menu are looked for among the QLabels, while the
// input's label must turn up as placeholder text. A separator shows no text even when its line
// carries some. Choice values count from zero, so 2 in a|b|c selects c.
TEST_F(PageOnScreen, EachTypeHasItsRow)
{
    // The text row holds a backslash and an n, not a line break, because a raw one would end the
    // item line; the label must show it as a real break.
    showPage("item\thead\th\t1\t\tTitle\n"
             "item\ttext\tt\t1\t\tline one\\nline two\n"
             "item\tmuted\tm\t1\t\tquiet\n"
             "item\tok\to\t1\t\tdone\n"
             "item\twarn\tw\t1\t\tcareful\n"
             "item\terror\te\t1\t\tbroken\n"
             "item\tseparator\ts\t1\t\tnever shown\n"
             "item\tbutton\tb\t1\t\tStart\n"
             "item\tcheck\tc\t1\t1\tAlerts\n"
             "item\tchoice\tch\t1\t2\tDevice\ta|b|c\n"
             "item\tinput\ti\t1\t\tName\n");
    QStringList texts;
    for (const QLabel* label : page->findChildren<QLabel*>())
        texts << label->text();
    for (const char* shown :
         {"Orvik", "Title", "line one\nline two", "quiet", "done", "careful", "broken", "Alerts", "Device"})
        EXPECT_TRUE(texts.contains(shown)) << shown;
    EXPECT_FALSE(texts.contains("never shown"));
    ASSERT_NE(find<PushButton>("b"), nullptr);
    EXPECT_TRUE(find<PushButton>("b")->first());
    ASSERT_NE(find<Switch>("c"), nullptr);
    EXPECT_TRUE(find<Switch>("c")->on());
    ASSERT_NE(find<QComboBox>("ch"), nullptr);
    EXPECT_EQ(find<QComboBox>("ch")->currentText(), "c");
    EXPECT_LE(find<QComboBox>("ch")->maximumWidth(), 340);
    ASSERT_NE(find<QLineEdit>("i"), nullptr);
    EXPECT_EQ(find<QLineEdit>("i")->placeholderText(), "Name");
}

TEST_F(PageOnScreen, SwitchSendsAndWaitsForTheNextPage)
{
    // Of the values tried in this test only 1 reads as on: true, 0 and an empty value must all
    // give off. The last round leaves an off switch for the click below.
    for (const char* value : {"true", "0", ""}) {
        showPage("item\tcheck\tc\t1\t" + QByteArray(value) + "\tAlerts\n");
        ASSERT_NE(find<Switch>("c"), nullptr);
        EXPECT_FALSE(find<Switch>("c")->on()) << value;
    }
    ASSERT_NE(find<Switch>("c"), nullptr);
    QTest::mouseClick(find<Switch>("c"), Qt::LeftButton);
    // The event carries the state asked for, not the one shown, so an off switch sends 1 and an on
    // switch sends 0.
    ASSERT_TRUE(waitForEvents("check\tc\t1\n"));
    EXPECT_FALSE(find<Switch>("c")->on()) << "the switch moved by itself";
    showPage("item\tcheck\tc\t1\t1\tAlerts\n");
    ASSERT_NE(find<Switch>("c"), nullptr);
    EXPECT_TRUE(find<Switch>("c")->on());
    QTest::mouseClick(find<Switch>("c"), Qt::LeftButton);
    ASSERT_TRUE(waitForEvents("check\tc\t1\ncheck\tc\t0\n"));

    showPage("item\tcheck\tc\t0\t1\tAlerts\n");
    ASSERT_NE(find<Switch>("c"), nullptr);
    EXPECT_FALSE(find<Switch>("c")->isEnabled());
}

TEST_F(PageOnScreen, ChoiceSendsThePickedPosition)
{
    // A signed number is accepted, so +1 selects position 1. The values below that are empty, not
    // a number or zero all fall back to the first entry.
    showPage("item\tchoice\tch\t1\t+1\tDevice\ta|b|b\n");
    QComboBox* menu = find<QComboBox>("ch");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->currentIndex(), 1);
    for (const char* value : {"", "x", "0"}) {
        showPage("item\tchoice\tch\t1\t" + QByteArray(value) + "\tDevice\ta|b|b\n");
        ASSERT_NE(find<QComboBox>("ch"), nullptr);
        EXPECT_EQ(find<QComboBox>("ch")->currentIndex(), 0) << value;
    }
    menu = find<QComboBox>("ch");
    ASSERT_NE(menu, nullptr);
    // Emitting the signal drives the page's handler without opening the popup, which would need a
    // real pick with the mouse or keys.
    Q_EMIT menu->activated(2);  // the second "b": equal labels are distinct entries
    ASSERT_TRUE(waitForEvents("choice\tch\t2\n"));
    EXPECT_EQ(menu->currentIndex(), 0) << "the menu kept a pick the page did not confirm";
}

// Typed text reaches the model at once but is sent only with a press. The press sends a text line
// for both inputs in page order, the untouched one with an empty value, and the click line last,
// so the receiver has the texts before it handles the click.
TEST_F(PageOnScreen, TypingSendsNothingUntilAPress)
{
    showPage("item\tinput\tname\t1\t\tName\nitem\tinput\tother\t1\t\tOther\nitem\tbutton\tgo\t1\t\tGo\n");
    ASSERT_NE(find<QLineEdit>("name"), nullptr);
    ASSERT_NE(find<PushButton>("go"), nullptr);
    QTest::keyClicks(find<QLineEdit>("name"), "Ada");
    EXPECT_EQ(model->texts().value("name"), "Ada");
    // An event may arrive late, so the log is given time to fill before it is expected to be
    // empty.
    QTest::qWait(100);
    EXPECT_TRUE(events().isEmpty());
    QTest::mouseClick(find<PushButton>("go"), Qt::LeftButton);
    ASSERT_TRUE(waitForEvents("text\tname\tAda\ntext\tother\t\nclick\tgo\n"));
}

// Return in a field picks the first enabled button of the page in page order, wherever the field
// stands: the disabled one is skipped, and tab:home wins over go although go follows the field.
TEST_F(PageOnScreen, ReturnPressesTheFirstEnabledButton)
{
    showPage("item\tbutton\toff\t0\t\tDisabled\n"
             "item\tbutton\ttab:home\t1\t\tHome\n"
             "item\tinput\tname\t1\t\tName\n"
             "item\tbutton\tgo\t1\t\tGo\n");
    ASSERT_NE(find<QLineEdit>("name"), nullptr);
    QTest::keyClick(find<QLineEdit>("name"), Qt::Key_Return);
    ASSERT_TRUE(waitForEvents("text\tname\t\nclick\ttab:home\n"));

    // With no enabled button left, Return must send neither a click nor the field's text, so the
    // log still ends with the lines of the first page.
    showPage("item\tinput\tname\t1\t\tName\nitem\tbutton\toff\t0\t\tDisabled\n");
    ASSERT_NE(find<QLineEdit>("name"), nullptr);
    QTest::keyClick(find<QLineEdit>("name"), Qt::Key_Return);
    QTest::qWait(200);
    EXPECT_EQ(events(), "text\tname\t\nclick\ttab:home\n");
}

// For a tab the flag marks selection: 0 is the selected tab and 1 is one that can be chosen. Had
// the click on the selected tab sent anything, it would stand in the log ahead of the lines for
// tab:more.
TEST_F(PageOnScreen, TabsSendExceptTheSelectedOne)
{
    showPage("item\tbutton\ttab:home\t0\t\tHome\nitem\tbutton\ttab:more\t1\t\tMore\n"
             "item\tinput\tname\t1\t\tName\n");
    auto* selected = find<TabButton>("tab:home");
    ASSERT_NE(selected, nullptr);
    EXPECT_TRUE(selected->selected());
    EXPECT_TRUE(selected->isEnabled()) << "the selected tab is drawn as a tab, not greyed";
    QTest::mouseClick(selected, Qt::LeftButton);
    ASSERT_NE(find<TabButton>("tab:more"), nullptr);
    QTest::mouseClick(find<TabButton>("tab:more"), Qt::LeftButton);
    ASSERT_TRUE(waitForEvents("text\tname\t\nclick\ttab:more\n"));
}

// The second page differs in its text row, because an equal page would build nothing and leave the
// field untouched. Text, focus and cursor must carry over although the page gives the input an
// empty value.
TEST_F(PageOnScreen, TypingSurvivesANewPage)
{
    // Qt reports a focus widget only for the active window, so the focus check depends on this.
    page->activateWindow();
    showPage("item\ttext\tt\t1\t\tfirst\nitem\tinput\tname\t1\t\tName\n");
    QLineEdit* field = find<QLineEdit>("name");
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, "Grace");
    // Position 2 is neither the start nor the end of Grace, so a cursor that was merely reset
    // would be noticed.
    field->setCursorPosition(2);
    showPage("item\ttext\tt\t1\t\tsecond\nitem\tinput\tname\t1\t\tName\n");
    QLineEdit* again = find<QLineEdit>("name");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), "Grace");
    EXPECT_EQ(QApplication::focusWidget(), again);
    EXPECT_EQ(again->cursorPosition(), 2);
}

// Neither the same page sent twice nor a status change may rebuild the widgets; both the build
// count and the child's address must stay as they were.
TEST_F(PageOnScreen, AnEqualPageBuildsNothing)
{
    showPage("item\ttext\tt\t1\t\tsame\n");
    const int builds = page->builds();
    QWidget* view = page->findChild<QWidget*>("c0");
    showPage("item\ttext\tt\t1\t\tsame\n");
    model->setStatus("unrelated");
    // Lets pending events run, so that a rebuild put off to the event loop would be counted too.
    QTest::qWait(0);
    EXPECT_EQ(page->builds(), builds);
    EXPECT_EQ(page->findChild<QWidget*>("c0"), view);
}

TEST_F(PageOnScreen, HeightFollowsTheContent)
{
    showPage("");
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->height() == 120; }, 2000)) << "the header alone stays at the floor";
    QByteArray many;
    // Each row needs its own id, and eighty of them are meant to be taller than the screen allows.
    for (int i = 0; i < 80; ++i)
        many += "item\ttext\tt" + QByteArray::number(i) + "\t1\t\tline\n";
    showPage(many);
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const int limit = PageRules::heightLimit(screen->availableGeometry().height());
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->height() == limit; }, 2000)) << page->height();
    // The measured height is that of the whole content, so it exceeds the widget's height once the
    // limit cuts it.
    EXPECT_GT(page->measuredHeight(), page->height());
}

TEST_F(PageOnScreen, AConfirmationHugsItsTextAndWrapsWhenWiderThanTheCard)
{
    const QString longText = QStringLiteral("Connected to the second server after the first did not answer "
                                            "within the time allowed for it, and every later request goes there");
    showPage("item\tok\tshort\t1\t\tDone\n"
             "item\tok\tlong\t1\t\t"
             + longText.toUtf8() + "\n");
    // The labels get their final places only after the event loop has run the pending layout.
    QTest::qWait(0);
    const QLabel* shortLabel = nullptr;
    const QLabel* longLabel = nullptr;
    for (const QLabel* label : page->findChildren<QLabel*>()) {
        if (label->text() == "Done")
            shortLabel = label;
        if (label->text() == longText)
            longLabel = label;
    }
    ASSERT_NE(shortLabel, nullptr);
    ASSERT_NE(longLabel, nullptr);
    EXPECT_LT(shortLabel->parentWidget()->width(), Page::windowWidth / 3) << "the pill hugs a short text";
    // The label's own position is relative to its parent, so it is mapped to the page before its
    // right edge is compared with the window's width.
    const QRect longPlace(longLabel->mapTo(page.get(), QPoint(0, 0)), longLabel->size());
    EXPECT_LE(longPlace.right(), Page::windowWidth) << "the text runs out of the window";
    // One and a half times the single line tells wrapped from unwrapped without knowing the font:
    // if one line is 16 high the bound is 24, which two lines of about 32 pass.
    EXPECT_GT(longLabel->height(), shortLabel->height() * 3 / 2) << "the long text is not wrapped";
}
