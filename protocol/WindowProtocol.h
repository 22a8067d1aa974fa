#pragma once

#include "Item.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <optional>

// The host's end of the line protocol spoken with the loader: page lines in,
// event lines and boot-stream chunks out. Everything here is pure.
namespace WindowProtocol {

// The words that begin event lines.
namespace Event {
inline constexpr QLatin1String click{"click"};    // a button pressed: its id
inline constexpr QLatin1String text{"text"};      // a field's typed text: its id and the text
inline constexpr QLatin1String check{"check"};    // a switch flipped: its id and "1" or "0"
inline constexpr QLatin1String choice{"choice"};  // an option picked: its id and the index
}  // namespace Event

// Bounds on one page, well beyond any real page's (the demo core's first
// page has 15 items in 708 bytes, its menus a handful of options), low
// enough that a page at all of them costs little memory and draws within
// 100 ms: laying out its texts is most of that. They are checked on the raw bytes of each line before anything of
// it is decoded.
inline constexpr qsizetype maxPageItems = 100;
inline constexpr qsizetype maxItemOptions = 100;
inline constexpr qsizetype maxPageBytes = qsizetype(8) << 10;  // of its item lines, line feeds not counted
// The longest line read as a page line: no longer than a page may be. While
// a longer line lasts its bytes are not kept, so output without line feeds
// cannot fill the host's memory.
inline constexpr qsizetype maxLineBytes = maxPageBytes;

// The reader of page lines: the bytes of the line in progress, the page
// being received and the page on screen.
//
// A page past one of the bounds above is no page: it is emptied, and every
// line up to the next "view" is ignored, its "end" included, so the page on
// screen stays. An overlong line of any kind does the same.
struct PageReader {
    QByteArray buffer;  // bytes after the last line feed
    Items pending;
    qsizetype pendingBytes = 0;  // of the item lines in `pending`
    bool pastBounds = false;     // the page in progress broke a bound: ignored up to the next "view"
    Items shown;
    qint64 ends = 0;  // pages ended while no setup page was on screen, shown or equal to the one shown

    // Appends `bytes` to `buffer`, cuts every complete line off it and acts
    // on it: "view" empties `pending`, "item" appends to it, "end" makes it
    // the page shown unless the setup page is on screen (`native`) or it
    // equals the page shown, and counts it in `ends`. Returns whether the
    // page shown changed. Any byte sequence is safe: malformed lines are
    // ignored, invalid UTF-8 is replaced in place, and the bounds hold.
    bool read(QByteArrayView bytes, bool native);

private:
    void readLine(QByteArrayView line, bool native, bool& published);
    void giveUpPage();
};

// The item of an "item" line's fields (the word "item" first), or none when
// there are fewer than six fields.
std::optional<Item> itemFromFields(const QStringList& fields);

// What the raw bytes of an "item" line say of its size, counted without
// decoding anything: whether it has the six fields of an item, its first
// seven fields (those an item reads) and the number of options in the seventh.
struct ItemLineShape {
    bool complete = false;
    QByteArrayView read;  // the line up to its seventh field's end
    qsizetype options = 0;
};
ItemLineShape itemLineShape(QByteArrayView line);

// One event line: the fields joined with tabs and a final line feed, UTF-8.
QByteArray eventLine(const QStringList& fields);

// Typed text made safe for one field: tabs and line feeds become spaces.
QString fieldSafe(QString text);

// One boot-stream chunk: the payload's length in decimal digits, a line
// feed, then the payload itself.
QByteArray bootChunk(const QByteArray& payload);

}  // namespace WindowProtocol
