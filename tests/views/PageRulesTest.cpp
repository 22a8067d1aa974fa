/*
 * Pins the rules that turn a flat list of items into a page: how items fall into cards and blocks,
 * which button of a card comes first, how high the page may be and what a listener hears. The
 * helpers build items and the expected cards. Tests of rules that work on a card pass their items
 * through PageRules::cards() first, so a fault in the grouping can fail them as well. No window or
 * model is made here.
 */
#include "support/ViewPrinters.h"
#include "views/PageRules.h"

#include <gtest/gtest.h>

namespace {

Item it(const QString& type, const QString& id, const QString& text = QString(), bool enabled = true)
{
    return Item{type, id, enabled, QString(), text, {}};
}

// A block takes the id of its first item, so the list must not be empty.
Block block(const Items& items)
{
    return Block{items.first().id, items};
}

Card card(const QString& id, std::optional<Item> title, const QList<Block>& blocks)
{
    return Card{id, title, blocks, false, {}};
}

// A tab card keeps its buttons in the last field and has neither title nor blocks.
Card tabs(const QString& id, const Items& tabItems)
{
    return Card{id, std::nullopt, {}, false, tabItems};
}

// A footer card has no title, just one block with its one item, and the footer flag set.
Card footer(const QString& id, const Item& item)
{
    return Card{id, std::nullopt, {block({item})}, true, {}};
}

}  // namespace

// A card's id counts the cards before it plus one, so an empty card
// dropped at the start leaves "c0" unused.
TEST(Grouping, CardsForItemLists)
{
    const Item head = it("head", "h", "Title");
    const Item head2 = it("head", "h2", "Other");
    const Item text = it("text", "t", "Hello");
    const Item muted = it("muted", "m", "quiet");
    const Item gap = it("gap", "g");
    // Nothing but whitespace: it must vanish without ending the card around it.
    const Item blank = it("text", "blank", " \n\t ");
    // 20 + 20 + 5 fills a row's 45 characters exactly, so the single letter of b4 has to start the
    // next row.
    const Item b20a = it("button", "b1", QString(20, 'a'));
    const Item b20b = it("button", "b2", QString(20, 'b'));
    const Item b5 = it("button", "b3", "ccccc");
    const Item b1 = it("button", "b4", "d");
    // Longer than a whole row: it still gets a row, but not even one more letter may join it.
    const Item b60 = it("button", "long", QString(60, 'x'));
    // The type is button as for the others; the tab: at the start of the id sets these apart. A
    // disabled and an enabled one share a card.
    const Item tab1 = it("button", "tab:home", "Home", false);
    const Item tab2 = it("button", "tab:more", "More");
    // The id makes this a footer: the item m, muted as well, stays an ordinary block.
    const Item official = it("muted", "official", "Official build");

    // The ids can be worked out by hand. In the second case c0 stands before the card of head,
    // which is therefore 1 + 1, c2. In the third the gaps at the start leave no card, so the same
    // head opens 0 + 1, c1.
    struct Case {
        const char* name;
        Items items;
        QList<Card> expected;
    } cases[] = {
        {"empty page", {}, {}},
        {"content before the first head",
         {text, muted, head, b1},
         {card("c0", std::nullopt, {block({text}), block({muted})}), card("c2", head, {block({b1})})}},
        {"gaps never leave empty cards",
         {gap, gap, head, text, gap, gap, muted},
         {card("c1", head, {block({text})}), card("c2", std::nullopt, {block({muted})})}},
        {"head after head", {head, head2, text}, {card("c1", head, {}), card("c2", head2, {block({text})})}},
        {"blank text neither shown nor splitting",
         {head, text, blank, muted},
         {card("c1", head, {block({text}), block({muted})})}},
        {"empty head still starts a card",
         {it("head", "e", ""), text},
         {card("c1", it("head", "e", ""), {block({text})})}},
        {"45 characters share a row, the 46th starts a new one",
         {b20a, b20b, b5, b1},
         {card("c0", std::nullopt, {block({b20a, b20b, b5}), block({b1})})}},
        {"a long button stands alone, and so does the next",
         {b60, b1},
         {card("c0", std::nullopt, {block({b60}), block({b1})})}},
        {"a button after a text starts a new block",
         {b1, text, b5},
         {card("c0", std::nullopt, {block({b1}), block({text}), block({b5})})}},
        {"tab runs split by a text",
         {tab1, tab2, text, tab2},
         {tabs("c1", {tab1, tab2}), card("c2", std::nullopt, {block({text})}), tabs("c3", {tab2})}},
        {"official splits a card in three",
         {head, text, official, muted},
         {card("c1", head, {block({text})}), footer("c2", official), card("c3", std::nullopt, {block({muted})})}},
        {"a blank official makes no footer",
         {text, it("muted", "official", "  "), muted},
         {card("c0", std::nullopt, {block({text}), block({muted})})}},
        {"unknown types are single blocks",
         {it("separator", "s")},
         {card("c0", std::nullopt, {block({it("separator", "s")})})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PageRules::cards(c.items), c.expected);
    }
}

TEST(Grouping, ButtonRowsCountPerceivedCharacters)
{
    // Twenty flags are forty code points but twenty characters: 20 + 25 fits.
    const QString flags = QString::fromUtf8("\U0001F1EB\U0001F1F7").repeated(20);
    // Counted in code points the row would hold 40 + 25 = 65, well over 45, and the second button
    // would move to a new block.
    const Items items{it("button", "a", flags), it("button", "b", QString(25, 'x'))};
    // An assertion, because first() below needs a list that is not empty.
    ASSERT_EQ(PageRules::cards(items).size(), 1);
    EXPECT_EQ(PageRules::cards(items).first().blocks.size(), 1);
}

// In the second card the disabled button is passed over, and so are "Try again", "Check again" and
// the lower-case "start now", which leaves "Continue". Each card has its own first button,
// whatever the other card holds.
TEST(PrimaryButton, FirstQualifyingEnabledButtonOfItsCard)
{
    const Items items{
        it("head", "h", "One"),
        it("button", "install", "Install Python"),
        it("button", "consoles", "Start consoles"),
        it("head", "h2", "Two"),
        it("button", "off", "Start consoles", false),
        it("button", "try", "Try again"),
        it("button", "check", "Check again"),
        it("button", "lower", "start now"),
        it("button", "go", "Continue"),
        it("button", "yes", "Yes"),
    };
    const QList<Card> cards = PageRules::cards(items);
    ASSERT_EQ(cards.size(), 2);
    const auto primary = [&](const Card& card) {
        // All matches are collected, so a second first button in one card fails the test instead
        // of going unseen.
        QStringList ids;
        for (const Block& block : card.blocks)
            for (const Item& item : block.items)
                if (PageRules::isFirstButton(item, card))
                    ids << item.id;
        return ids;
    };
    EXPECT_EQ(primary(cards[0]), QStringList{"install"});
    EXPECT_EQ(primary(cards[1]), QStringList{"go"});
    // Same id and text as the button found above, but of type text: the type has to count too.
    EXPECT_FALSE(PageRules::isFirstButton(it("text", "install", "Install Python"), cards[0]));
}

TEST(Height, LimitAndFloor)
{
    // 1000 gives 940, which is 60 less. The same step would take 300 to 240, but the limit does
    // not go below 260. Without a height to start from it is 740.
    EXPECT_EQ(PageRules::heightLimit(300), 260);
    EXPECT_EQ(PageRules::heightLimit(1000), 940);
    EXPECT_EQ(PageRules::heightLimit(std::nullopt), 740);
    // The second argument is the limit: 50 is raised to the floor of 120, 500 stays as it is, and
    // 2000 is cut to 260.
    EXPECT_EQ(PageRules::pageHeight(50, 940), 120);
    EXPECT_EQ(PageRules::pageHeight(500, 940), 500);
    EXPECT_EQ(PageRules::pageHeight(2000, 260), 260);
}

TEST(Listening, ACardsWordsLeaveTheStatusLineOut)
{
    // The gap ends the first card, so the second one has no title and starts with the warning.
    const QList<Card> cards = PageRules::cards({it("head", "py", "Python 3.13"), it("muted", "pys", "Not installed"),
                                                it("button", "install", "Install"), it("gap", "g"),
                                                it("warn", "w", "Not found."), it("muted", "status", "Downloading..."),
                                                it("error", "e", "Error 131"), it("button", "go", "Continue")});
    ASSERT_EQ(cards.size(), 2);
    // Neither the title nor the button's text is among the words.
    EXPECT_EQ(PageRules::cardWords(cards[0]), "Not installed");
    // The muted status line between the two is skipped, and what remains is joined with a space.
    EXPECT_EQ(PageRules::cardWords(cards[1]), "Not found. Error 131");
}

TEST(Listening, WhatChangedIsAnnounced)
{
    using A = PageRules::Announcement;
    const Items base{it("head", "py", "Python"), it("muted", "pys", "Not installed"),
                     it("button", "install", "Install"), it("gap", "g"), it("button", "go", "Continue")};
    // The position is a copy that moves on with each insertion, so several added items keep their
    // order. Index 4 lies between the gap and the last button, which puts them in the second card.
    const auto with = [&](int at, const Items& added) {
        Items items = base;
        for (const Item& item : added)
            items.insert(at++, item);
        return items;
    };
    Items installed = base;
    // Same id, but the type goes from muted to ok, and that is what makes the line heard.
    installed[1] = it("ok", "pys", "Installed");
    // An announcement needs a page before it to compare with: the same error twice is silent, and
    // so are a first page and a page that shares no card with the last.
    const struct {
        const char* what;
        Items before, after;
        // The flag of an announcement says whether it is paced: true for the muted status line,
        // false for the same line once it has turned ok.
        QList<A> heard;
    } cases[] = {
        {"an error in a card on screen", base, with(4, {it("error", "error", "Error 131")}), {A{"Error 131", false}}},
        {"a line that turns ok", base, installed, {A{"Installed", false}}},
        {"the status line, paced",
         base,
         with(4, {it("muted", "status", "Downloading... 1 of 9 MB")}),
         {A{"Downloading... 1 of 9 MB", true}}},
        {"the status line turned ok, at once",
         with(4, {it("text", "status", "1 of 2 working.")}),
         with(4, {it("ok", "status", "All done.")}),
         {A{"All done.", false}}},
        {"nothing changed", installed, installed, {}},
        {"an unchanged error",
         with(4, {it("error", "error", "Error 131")}),
         with(4, {it("error", "error", "Error 131")}),
         {}},
        {"a muted line that changes",
         base,
         [&] {
             // Only the text changes while the type stays muted, and such a line is not announced.
             Items items = base;
             items[1].text = "Not installed (install Python first)";
             return items;
         }(),
         {}},
        {"a whole new page", base, {it("head", "x", "Other"), it("ok", "done", "Saved")}, {}},
        {"the first page", {}, installed, {}},
        {"an empty error", base, with(4, {it("error", "error", " ")}), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PageRules::announcements(c.before, c.after), c.heard) << c.what;
}
