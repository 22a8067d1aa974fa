#pragma once

#include <QLatin1String>
#include <QList>
#include <QString>
#include <QStringList>

// One element of a page, the same record whether the loader or the host's
// own setup page made it. `id` is its identity; two items are equal when all
// six fields are, options compared in order.
struct Item {
    QString type;
    QString id;
    bool enabled;
    QString value;
    QString text;
    QStringList options;

    friend bool operator==(const Item&, const Item&) = default;
};

using Items = QList<Item>;

// The words of an item's type field. A type not listed here takes no space.
namespace ItemType {
inline constexpr QLatin1String head{"head"};      // a card's title
inline constexpr QLatin1String text{"text"};      // a line of text
inline constexpr QLatin1String muted{"muted"};    // a secondary line
inline constexpr QLatin1String ok{"ok"};          // a confirmation
inline constexpr QLatin1String warn{"warn"};      // a warning
inline constexpr QLatin1String error{"error"};    // an error
inline constexpr QLatin1String gap{"gap"};        // the end of a card
inline constexpr QLatin1String button{"button"};  // a push button; "tab:" ids make tabs
inline constexpr QLatin1String check{"check"};    // a switch, its value "1" when on
inline constexpr QLatin1String choice{"choice"};  // a menu of options, its value the selected index
inline constexpr QLatin1String input{"input"};    // a text field
}  // namespace ItemType

namespace ItemId {
// A page's status line (a text or muted item): it changes often, so its
// changes are announced at a pace a listener can follow.
inline constexpr QLatin1String status{"status"};
}  // namespace ItemId

// The option a choice item's value selects: its decimal index, or 0 when
// the value is no decimal number that fits an int.
int choiceIndex(const QString& value);
