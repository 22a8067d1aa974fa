#pragma once

// Readable failure messages for the host's value types.

#include "protocol/Item.h"
#include "views/Card.h"
#include "views/PageRules.h"

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const Item& item, std::ostream* os)
{
    *os << "Item(" << item.type.toStdString() << ", " << item.id.toStdString() << ", " << (item.enabled ? "on" : "off")
        << ", \"" << item.value.toStdString() << "\", \"" << item.text.toStdString() << "\", ["
        << item.options.join('|').toStdString() << "])";
}

inline void PrintTo(const Block& block, std::ostream* os)
{
    *os << "Block(" << block.id.toStdString() << ":";
    for (const Item& item : block.items)
        *os << ' ' << item.id.toStdString();
    *os << ")";
}

inline void PrintTo(const Card& card, std::ostream* os)
{
    *os << "\nCard(" << card.id.toStdString() << (card.footer ? " footer" : "");
    if (card.title)
        *os << " title=" << card.title->id.toStdString();
    for (const Block& block : card.blocks) {
        *os << ' ';
        PrintTo(block, os);
    }
    for (const Item& tab : card.tabs)
        *os << " tab=" << tab.id.toStdString();
    *os << ")";
}

namespace PageRules {
inline void PrintTo(const Announcement& announcement, std::ostream* os)
{
    *os << (announcement.paced ? "paced " : "") << '"' << announcement.text.toStdString() << '"';
}
}  // namespace PageRules
