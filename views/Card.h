#pragma once

#include "protocol/Item.h"

#include <optional>

// One or more items drawn together: a single item, or a row of buttons.
struct Block {
    QString id;  // the id of the block's first item
    Items items;

    friend bool operator==(const Block&, const Block&) = default;
};

// A group of a page's items. Three kinds: the footer card (one block of one
// item), the tab card (tabs only) and the ordinary card (a title, blocks, or both).
struct Card {
    QString id;  // "c0", "c1", ... by the number of cards before it
    std::optional<Item> title;
    QList<Block> blocks;
    bool footer = false;
    Items tabs;

    friend bool operator==(const Card&, const Card&) = default;
};
