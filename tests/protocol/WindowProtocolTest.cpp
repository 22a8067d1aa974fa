/*
 * Checks the line protocol in both directions: pages read from the loader, and the event lines and
 * boot chunks written to it. Most page tests feed bytes to a Reader and look at the state it keeps
 * between feeds: buffer holds the unfinished line, pending the page being collected, and shown the
 * last page published. Since that state carries over, the order of feeds within a test matters.
 * The later tests push pages to the protocol's bounds and past them, then compare random input
 * read whole and in pieces.
 */
#include "support/Printers.h"
#include "protocol/WindowProtocol.h"

#include <gtest/gtest.h>

using namespace WindowProtocol;

namespace {

Item item(const QString& type, const QString& id, bool enabled, const QString& value, const QString& text,
          const QStringList& options = {})
{
    return Item{type, id, enabled, value, text, options};
}

// Feeds a whole transcript in the given pieces and returns every page published.
struct Reader : PageReader {
    // Stands for the setup page being on screen; it is handed to read() on each feed, so a test
    // can switch it midway.
    bool native = false;
    int publications = 0;

    Reader& feed(QByteArrayView bytes)
    {
        // read() answers once for all its bytes, so this counts feeds that published, not pages:
        // two new pages in one feed add one.
        if (read(bytes, native))
            ++publications;
        return *this;
    }
};

}  // namespace

TEST(ItemLine, FieldsBecomeAnItem)
{
    // Only an exact "1" switches an item on; "true" and " 1" leave it off. A backslash and n
    // become a line feed in the text field alone, not in id, value or options. An escaped
    // backslash has no special meaning: C:, two backslashes and "new" become C:, one backslash, a
    // line feed and "ew".
    struct Case {
        const char* line;
        std::optional<Item> expected;
    } cases[] = {
        {"item\tbutton\tgo\t1\t\tGo", item("button", "go", true, "", "Go")},
        {"item\tchoice\tc\t1\t2\tPick\t", item("choice", "c", true, "2", "Pick")},
        {"item\tchoice\tc\t1\t2\tPick\ta|b|c", item("choice", "c", true, "2", "Pick", {"a", "b", "c"})},
        {"item\tchoice\tc\t1\t0\tPick\t|", item("choice", "c", true, "0", "Pick", {"", ""})},
        {"item\tchoice\tc\t1\t0\tPick\ta|b\textra\tmore", item("choice", "c", true, "0", "Pick", {"a", "b"})},
        {"item\ttext\tt\t0\t\tx", item("text", "t", false, "", "x")},
        {"item\ttext\tt\ttrue\t\tx", item("text", "t", false, "", "x")},
        {"item\ttext\tt\t\t\tx", item("text", "t", false, "", "x")},
        {"item\ttext\tt\t 1\t\tx", item("text", "t", false, "", "x")},
        {"item\ttext\tt\t1 \t\tx", item("text", "t", false, "", "x")},
        {"item\ttext\ta\\nb\t1\tv\\nw\tone\\ntwo\\n\tp\\nq|r",
         item("text", "a\\nb", true, "v\\nw", "one\ntwo\n", {"p\\nq", "r"})},
        {"item\ttext\tt\t1\t\tC:\\\\new", item("text", "t", true, "", "C:\\\new")},
        {"item\ttext\tt\t1\t", std::nullopt},
        {"item", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(itemFromFields(QString::fromUtf8(c.line).split('\t')), c.expected);
    }
}

TEST(PageLines, PublishesCompletePagesOnly)
{
    Reader reader;
    // The cuts fall inside the words "item" and "end", so a reader that acted on a partial line
    // would lose the second item or publish early.
    reader.feed("view\tOrvik\nitem\thead\th\t1\t\tHello\nit");
    EXPECT_EQ(reader.publications, 0);
    reader.feed("em\ttext\tt\t1\t\tWorld\n");
    EXPECT_EQ(reader.publications, 0);
    reader.feed("en");
    EXPECT_EQ(reader.publications, 0);
    reader.feed("d\n");
    ASSERT_EQ(reader.publications, 1);
    EXPECT_EQ(reader.shown, (Items{item("head", "h", true, "", "Hello"), item("text", "t", true, "", "World")}));
    EXPECT_TRUE(reader.buffer.isEmpty());
}

TEST(PageLines, ByteAtATimeEqualsOneRead)
{
    // After the last "end" comes text without a line feed, which must stay in the buffer and not
    // touch the page shown.
    const QByteArray transcript = "view\tA\nitem\tbutton\tb\t1\t\tGo\nend\nnoise\n\nview\tB\n"
                                  "item\tcheck\tc\t1\t1\tOn\nend\npartial";
    Reader whole;
    whole.feed(transcript);
    Reader bytes;
    for (char c : transcript)
        bytes.feed(QByteArrayView(&c, 1));
    // The publication counts are not compared, as they depend on the pieces: byte by byte, page A
    // is published on its own before B.
    EXPECT_EQ(bytes.shown, whole.shown);
    EXPECT_EQ(bytes.buffer, "partial");
    EXPECT_EQ(whole.shown, (Items{item("check", "c", true, "1", "On")}));
}

TEST(PageLines, SeveralPagesInOneReadEndOnTheLast)
{
    Reader reader;
    reader.feed("view\t\nitem\ttext\ta\t1\t\tone\nend\nview\t\nitem\ttext\tb\t1\t\ttwo\nend\n");
    EXPECT_EQ(reader.shown, (Items{item("text", "b", true, "", "two")}));
}

TEST(PageLines, IdenticalPagesPublishOnce)
{
    Reader reader;
    const QByteArray page = "view\tOrvik\nitem\ttext\tt\t1\t\tsame\nend\n";
    // The last feed holds the page twice, so repeats inside one read are covered as well as
    // repeats across reads.
    reader.feed(page).feed(page).feed(page + page);
    EXPECT_EQ(reader.publications, 1);
}

TEST(PageLines, EmptyPageReplacesAShownOne)
{
    Reader reader;
    reader.feed("view\t\nitem\ttext\tt\t1\t\tx\nend\n");
    reader.feed("view\t\nend\n");
    EXPECT_EQ(reader.publications, 2);
    EXPECT_TRUE(reader.shown.isEmpty());
    // An empty page while the screen is empty changes nothing.
    Reader fresh;
    fresh.feed("view\t\nend\n");
    EXPECT_EQ(fresh.publications, 0);
}

TEST(PageLines, ItemsWithoutViewJoinThePreviousPage)
{
    Reader reader;
    // Only "view" starts a page afresh. "end" publishes but keeps the collected items, so the
    // second "end" shows both.
    reader.feed("view\t\nitem\ttext\ta\t1\t\tone\nend\nitem\ttext\tb\t1\t\ttwo\nend\n");
    EXPECT_EQ(reader.shown, (Items{item("text", "a", true, "", "one"), item("text", "b", true, "", "two")}));
}

TEST(PageLines, SetupPageOnScreenHoldsLoaderPagesBack)
{
    Reader reader;
    reader.native = true;
    reader.feed("view\t\nitem\ttext\ta\t1\t\tone\nend\n");
    EXPECT_EQ(reader.publications, 0);
    // The page was parsed: once the setup page has gone, its next end shows it.
    reader.native = false;
    reader.feed("end\n");
    EXPECT_EQ(reader.shown, (Items{item("text", "a", true, "", "one")}));
}

TEST(PageLines, StrayAndMalformedLinesAreIgnored)
{
    Reader reader;
    // Words match by case, so "VIEW" and "End" do nothing, and the item lines with too few fields
    // are skipped. The page is closed by the last line, "end" with an extra field: the first field
    // alone decides.
    reader.feed("hello from the core\n\n\t\nVIEW\nitem\ttext\nitem\t\t\t\t\nview\n"
                "item\ttext\tt\t1\t\tkept\nEnd\nend\tx\n");
    EXPECT_EQ(reader.shown, (Items{item("text", "t", true, "", "kept")}));
}

namespace {

QByteArray itemLine(const QByteArray& text, const QByteArray& options = {})
{
    // The tab before the options is written only when there are some, so a plain line has exactly
    // six fields.
    return "item\ttext\tt\t1\t\t" + text + (options.isEmpty() ? QByteArray() : '\t' + options) + '\n';
}

QByteArray itemLines(qsizetype count)
{
    return itemLine("x").repeated(count);
}

// An item line of exactly `bytes` bytes before its line feed.
QByteArray itemLineOf(qsizetype bytes)
{
    // The length of the line with an empty text, less its line feed: 15 bytes. itemLineOf(100)
    // therefore carries 85 x's, and `bytes` must not be below 15.
    const qsizetype head = itemLine("").size() - 1;
    return itemLine(QByteArray(bytes - head, 'x'));
}

QByteArray optionsOf(qsizetype count)
{
    // One separator fewer than options: optionsOf(3) is "o|o|o". The count must be at least 1.
    return QByteArray("o|").repeated(count - 1) + 'o';
}

}  // namespace

// A page at every bound is shown; one past any of them is no page: the page
// on screen stays, every line up to the next "view" is ignored (its "end"
// included), and the next page is read as usual.
TEST(PageLines, PagesPastTheirBoundsAreIgnoredToTheNextView)
{
    const QByteArray before = "view\t\n" + itemLine("before") + "end\n";
    const QByteArray after = "view\t\n" + itemLine("after") + "end\n";
    const Items shownBefore{item("text", "t", true, "", "before")};
    // The page's bytes are split over two lines so that the page bound is met without breaking the
    // line bound. Line feeds are not counted: half plus the rest is exactly maxPageBytes.
    const qsizetype half = maxPageBytes / 2;
    struct Case {
        const char* name;
        QByteArray page;  // lines after "view", up to its "end"
        bool within;
    } cases[] = {
        {"items at the bound", itemLines(maxPageItems), true},
        {"one item more", itemLines(maxPageItems + 1), false},
        {"options at the bound", itemLine("menu", optionsOf(maxItemOptions)), true},
        {"one option more", itemLine("menu", optionsOf(maxItemOptions + 1)), false},
        {"options counted in the seventh field only", itemLine("a|b", optionsOf(2) + "\t" + optionsOf(9999)), true},
        {"bytes at the bound", itemLineOf(half) + itemLineOf(maxPageBytes - half), true},
        {"one byte more", itemLineOf(half) + itemLineOf(maxPageBytes - half + 1), false},
        {"a line at the bound", itemLineOf(maxLineBytes), true},
        {"a line one byte longer", itemLineOf(maxLineBytes + 1), false},
        {"a stray overlong line inside the page", itemLine("x") + QByteArray(maxLineBytes + 1, 'y') + '\n', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader;
        reader.feed(before);
        const QByteArray flood = "view\t\n" + c.page + "end\n";
        for (qsizetype at = 0; at < flood.size(); at += 65536) {
            reader.feed(QByteArrayView(flood).sliced(at, std::min<qsizetype>(65536, flood.size() - at)));
            // At most a line at its bound plus the piece just fed may be held, even while an
            // overlong line is passing through.
            ASSERT_LE(reader.buffer.size(), maxLineBytes + 65536);
        }
        if (c.within) {
            // Each line of a page within bounds is one item, so its line feeds give the number
            // expected.
            EXPECT_EQ(reader.shown.size(), c.page.count('\n'));
        } else {
            EXPECT_EQ(reader.shown, shownBefore);
            // A page past its bounds must also give up the items collected so far, or a later
            // "end" could show part of it.
            EXPECT_TRUE(reader.pending.isEmpty());
        }
        reader.feed(after);
        EXPECT_EQ(reader.shown, (Items{item("text", "t", true, "", "after")}));
    }
}

// Item lines without a "view" join the page before them, and count towards its bounds.
TEST(PageLines, ItemsWithoutAViewCountTowardsThePageBefore)
{
    Reader reader;
    reader.feed("view\t\n" + itemLines(maxPageItems - 1) + "end\n");
    ASSERT_EQ(reader.shown.size(), maxPageItems - 1);
    // Two more items make maxPageItems + 1 in all, so the joined page is dropped and the one shown
    // before stays.
    reader.feed(itemLines(2) + "end\n");
    EXPECT_EQ(reader.shown.size(), maxPageItems - 1);
    EXPECT_TRUE(reader.pending.isEmpty());
}

// An item line without an item's six fields is no item, and breaks no bound.
TEST(PageLines, MalformedItemLinesCountForNothing)
{
    Reader reader;
    // The page is already full and the last item line has only five fields; if it counted, the
    // whole page would be dropped.
    reader.feed("view\t\n" + itemLines(maxPageItems) + "item\ttext\tt\t1\t\nend\n");
    EXPECT_EQ(reader.shown.size(), maxPageItems);
}

// Output with no line feed at all is dropped as it comes.
TEST(PageLines, OverlongLinesAreNotKept)
{
    const QByteArray after = "view\t\n" + itemLine("after") + "end\n";
    Reader flood;
    const QByteArray megabyte(1 << 20, 'y');
    for (int i = 0; i < 200; ++i) {
        // The first piece looks like the start of an item, so the reader cannot dismiss the line
        // by its first word and has to go by its length.
        flood.feed(i == 0 ? "item\ttext\t" + megabyte : megabyte);
        ASSERT_LE(flood.buffer.size(), maxLineBytes + megabyte.size());
    }
    // The line feed ends the overlong line; without it the "view" would still be part of that line
    // and be lost.
    flood.feed("\n" + after);
    EXPECT_EQ(flood.shown, (Items{item("text", "t", true, "", "after")}));
}

TEST(PageLines, InvalidUtf8IsReplacedWhereItStands)
{
    Reader reader;
    // Each of the two bad bytes becomes one replacement character, while the valid two-byte é
    // before them and the text after them survive.
    reader.feed("view\t\nitem\ttext\tt\t1\t\tcaf\xc3\xa9 \xff\xfe ok\nend\n");
    ASSERT_EQ(reader.shown.size(), 1);
    EXPECT_EQ(reader.shown[0].text, QString::fromUtf8("café \uFFFD\uFFFD ok"));
}

TEST(PageLines, MultibyteCharacterSplitAcrossReads)
{
    Reader reader;
    // The two bytes of é arrive in separate reads. Decoding each read by itself would give
    // replacement characters, so bytes must be joined into a line first.
    reader.feed("view\t\nitem\ttext\tt\t1\t\tcaf\xc3").feed("\xa9\nend\n");
    ASSERT_EQ(reader.shown.size(), 1);
    EXPECT_EQ(reader.shown[0].text, QString::fromUtf8("café"));
}

TEST(EventLines, Encoding)
{
    EXPECT_EQ(eventLine({"click", "go"}), "click\tgo\n");
    // An empty last field keeps its tab, so a cleared text still arrives as three fields.
    EXPECT_EQ(eventLine({"text", "name", ""}), "text\tname\t\n");
    EXPECT_EQ(eventLine({"text", "n", QString::fromUtf8("é")}), "text\tn\t\xc3\xa9\n");
    // A tab or line feed inside a field would split the event, so each becomes a space; a carriage
    // return separates nothing and stays.
    EXPECT_EQ(fieldSafe("a\tb\nc\rd"), "a b c\rd");
}

TEST(BootStream, Chunks)
{
    // A chunk is the payload's length in decimal, a line feed and the payload, with nothing after
    // it. The length counts bytes, not characters: é is 2.
    EXPECT_EQ(bootChunk("hello"), "5\nhello");
    EXPECT_EQ(bootChunk(""), "0\n");
    EXPECT_EQ(bootChunk(QByteArray(70000, 'x')), "70000\n" + QByteArray(70000, 'x'));
    EXPECT_EQ(bootChunk(QString::fromUtf8("é").toUtf8()), "2\n\xc3\xa9");
    // A payload that itself looks like a chunk stays whole.
    EXPECT_EQ(bootChunk("3\nabc\n"), "6\n3\nabc\n");
}

// Random bytes mixed with the protocol's words, fed in random pieces: the
// reader never fails, every published item has the six fields it parsed,
// and the same bytes in one read give the same last page.
TEST(PageLines, RandomBytesInRandomPieces)
{
    // The pieces of a multibyte character are separate words, so they turn up both broken and
    // joined. The zero byte needs the counted constructor, since a plain literal would end at it.
    static const QByteArray words[] = {"view\t", "item\t", "end\n",    "\t",   "\n", "button",           "1", "0", "|",
                                       "\\n",    "\xff",   "\xe4\xb8", "\xad", "\r", QByteArray(1, '\0')};
    // A fixed seed makes a failing round come out the same on every run. It must not be zero, as
    // this shift-and-xor generator would then yield only zeros.
    quint32 x = 2463534242u;
    const auto next = [&x](quint32 below) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x % below;
    };
    for (int round = 0; round < 20; ++round) {
        QByteArray transcript;
        while (transcript.size() < 50000) {
            if (next(3) == 0)
                transcript += char(next(256));
            else
                transcript += words[next(std::size(words))];
        }
        Reader whole;
        whole.feed(transcript);
        Reader pieces;
        for (qsizetype at = 0; at < transcript.size();) {
            // Pieces are 1 to 300 bytes long. The last is cut to what is left, while `at` may step
            // past the end, which ends the loop.
            const qsizetype length = 1 + next(300);
            pieces.feed(QByteArrayView(transcript).sliced(at, std::min(length, transcript.size() - at)));
            at += length;
        }
        EXPECT_EQ(pieces.shown, whole.shown) << "round " << round;
        // The leftover must match too: an equal page with a different unfinished line would read
        // the next bytes differently.
        EXPECT_EQ(pieces.buffer, whole.buffer) << "round " << round;
        for (const Item& shown : pieces.shown)
            EXPECT_FALSE(shown.type.contains('\n') || shown.id.contains('\t')) << "round " << round;
    }
}
