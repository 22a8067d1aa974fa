#pragma once

#include "Card.h"

#include <optional>

// The pure rules behind the page: grouping items into cards, the primary
// button of a card, the page's height, and an item's identity.
namespace PageRules {

// The cards a page's items make, in page order.
QList<Card> cards(const Items& items);
// Whether `item` is its card's primary button: the first enabled button
// whose label starts with one of the primary words.
bool isFirstButton(const Item& item, const Card& card);
// The tallest the page may grow: the screen's visible height less the
// window's frame, within bounds.
int heightLimit(std::optional<int> visibleHeight);
int pageHeight(int measured, int limit);
// An item's identity across pages: its id and the number of items with
// that id before it, so that equal ids (or none) are told apart by order.
QString identity(const QString& id, int occurrence);

}  // namespace PageRules
