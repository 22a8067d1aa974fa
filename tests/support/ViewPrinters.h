/*
 * Prints cards, blocks and announcements when a comparison fails. GoogleTest finds a PrintTo
 * through the namespace of its argument, which is why the one for Announcement stands in
 * PageRules. The printer for Card calls the one for Block, which must be declared before it.
 */
#pragma once

// Readable failure messages for the views' value types.

#include "support/Printers.h"
#include "views/Card.h"
#include "views/PageRules.h"

#include <ostream>

// Only ids are printed, so blocks whose items differ in text alone look the same.
inline void PrintTo(const Block& block, std::ostream* os)
{
    *os << "Block(" << block.id.toStdString() << ":";
    for (const Item& item : block.items)
        *os << ' ' << item.id.toStdString();
    *os << ")";
}

// A card c1 with head h and one text t reads Card(c1 title=h Block(t: t)); the newline in front
// puts each card of a list on its own line.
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
