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

// The longest line read as a page line, far beyond any real page's. A longer
// line is ignored like any malformed line, and while it lasts its bytes are
// not kept, so output without line feeds cannot fill the host's memory.
inline constexpr qsizetype maxLineBytes = qsizetype(8) << 20;

// The reader of page lines: the bytes of the line in progress, the page
// being received and the page on screen.
struct PageReader {
    QByteArray buffer;  // bytes after the last line feed
    Items pending;
    Items shown;
    qint64 ends = 0;  // pages ended while no setup page was on screen, shown or equal to the one shown

    // Appends `bytes` to `buffer`, cuts every complete line off it and acts
    // on it: "view" empties `pending`, "item" appends to it, "end" makes it
    // the page shown unless the setup page is on screen (`native`) or it
    // equals the page shown, and counts it in `ends`. Returns whether the page shown changed. Any
    // byte sequence is safe: malformed lines are ignored and invalid UTF-8
    // is replaced in place.
    bool read(QByteArrayView bytes, bool native);
};

// The item of an "item" line's fields (the word "item" first), or none when
// there are fewer than six fields.
std::optional<Item> itemFromFields(const QStringList& fields);

// One event line: the fields joined with tabs and a final line feed, UTF-8.
QByteArray eventLine(const QStringList& fields);

// Typed text made safe for one field: tabs and line feeds become spaces.
QString fieldSafe(QString text);

// One boot-stream chunk: the payload's length in decimal digits, a line
// feed, then the payload itself.
QByteArray bootChunk(const QByteArray& payload);

}  // namespace WindowProtocol
