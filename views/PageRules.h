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

// An item of a page with its identity and the index of its card.
struct KeyedItem {
    QString key;
    Item item;
    int card;
};

// A page's items in card order (title, blocks, tabs), with their identities.
QList<KeyedItem> keyedItems(const QList<Card>& cards);

// What a card says beside its title and controls: its lines' texts, in
// order, the page's status line left out (it is announced as it changes).
// A control in the card is heard with these words.
QString cardWords(const Card& card);

// Something a listener should hear without the focus moving.
struct Announcement {
    QString text;
    bool paced = false;  // a status line: at a pace a listener can follow

    friend bool operator==(const Announcement&, const Announcement&) = default;
};

// What changed from one page to the next that a listener should hear: an
// ok, warning or error line, or the status line, that changed its text or
// type, or appeared in a card that was already on screen. A page that
// replaces another wholly announces nothing: the focus reads it.
QList<Announcement> announcements(const Items& before, const Items& after);

}  // namespace PageRules
