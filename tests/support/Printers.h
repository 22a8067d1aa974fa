#pragma once

// Readable failure messages for the protocol's value types; the views'
// are in ViewPrinters.h.

#include "protocol/Item.h"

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
