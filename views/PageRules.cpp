/*
 * Groups a page's flat list of items into cards and derives from them what can be compared between
 * pages. `keyedItems` walks the cards in a fixed order and numbers items with equal ids;
 * `announcements` does this for the old and the new page and matches the entries by key. Nothing
 * is kept between calls, so equal items give equal cards and keys.
 */
#include "PageRules.h"

#include <QHash>
#include <QSet>
#include <QTextBoundaryFinder>

namespace {

// Labels that make an enabled button its card's primary button.
const QStringList primaryLabels{
    QStringLiteral("Start"),          QStringLiteral("Play"),     QStringLiteral("Yes"),
    QStringLiteral("Find"),           QStringLiteral("Continue"), QStringLiteral("Update"),
    QStringLiteral("Turn alerts on"), QStringLiteral("Install"),
};

bool isTab(const Item& item)
{
    return item.type == ItemType::button && item.id.startsWith(QLatin1String("tab:"));
}

// A line of text of any kind, as opposed to a title, a control or a gap.
bool isLine(const Item& item)
{
    const QString& type = item.type;
    return type == ItemType::text || type == ItemType::muted || type == ItemType::ok || type == ItemType::warn
        || type == ItemType::error;
}

bool isBlankLine(const Item& item)
{
    return isLine(item) && item.text.trimmed().isEmpty();
}

bool isPrimaryCandidate(const Item& item)
{
    // The match is on the beginning of the label and minds case: "Play again" qualifies, "Replay"
    // and "play" do not.
    return item.type == ItemType::button && item.enabled
        && std::any_of(primaryLabels.cbegin(), primaryLabels.cend(),
                       [&](const QString& label) { return item.text.startsWith(label); });
}

// User-perceived characters: a flag or an accented letter counts once.
int perceivedLength(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

constexpr int buttonRowLimit = 45;
constexpr int heightFloor = 120;

}  // namespace

namespace PageRules {

QList<Card> cards(const Items& items)
{
    QList<Card> result;
    Card card{QStringLiteral("c0"), std::nullopt, {}, false, {}};

    // Ends the card being filled and begins the next; an empty card is dropped, so closing twice
    // in a row adds nothing. Ids are distinct within a page but may skip a number: a page opening
    // with a line gets c0, c2, c3, one opening with a head c1, c2, c3.
    const auto close = [&] {
        if (card.title || !card.blocks.isEmpty() || !card.tabs.isEmpty())
            result.append(card);
        card = Card{QStringLiteral("c%1").arg(result.size() + 1), std::nullopt, {}, false, {}};
    };

    for (const Item& item : items) {
        if (isTab(item)) {
            if (card.tabs.isEmpty())
                close();
            card.tabs.append(item);
            continue;
        }
        // Any other item ends a run of tabs, even a gap or a blank line, so a card holds either
        // tabs or blocks.
        if (!card.tabs.isEmpty())
            close();
        if (item.type == ItemType::gap) {
            close();
        } else if (isBlankLine(item)) {
            // Nothing to show, and it neither starts nor splits a card.
        } else if (item.type == ItemType::head) {
            close();
            card.title = item;
        } else if (item.id == QLatin1String("official")) {
            close();
            card.footer = true;
            card.blocks.append(Block{item.id, {item}});
            close();
        } else if (item.type == ItemType::button && !card.blocks.isEmpty()
                   && std::all_of(card.blocks.last().items.cbegin(), card.blocks.last().items.cend(),
                                  [](const Item& i) { return i.type == ItemType::button; })
                   && [&] {
                          // The row's labels together with this one: 20 + 20 characters fit, but a
                          // third label of 6 makes 46 and starts a new block. A row's first button
                          // is not measured.
                          int length = perceivedLength(item.text);
                          for (const Item& i : card.blocks.last().items)
                              length += perceivedLength(i.text);
                          return length <= buttonRowLimit;
                      }()) {
            card.blocks.last().items.append(item);
        } else {
            card.blocks.append(Block{item.id, {item}});
        }
    }
    close();
    return result;
}

bool isFirstButton(const Item& item, const Card& card)
{
    if (!isPrimaryCandidate(item))
        return false;
    // Disabled candidates are passed over, so the next matching button becomes primary while the
    // first is disabled.
    for (const Block& block : card.blocks)
        for (const Item& candidate : block.items)
            if (isPrimaryCandidate(candidate))
                return candidate.id == item.id;
    return false;
}

int heightLimit(std::optional<int> visibleHeight)
{
    // A height of 900 gives 840; 300 would give 240 and is raised to 260.
    return visibleHeight ? std::max(*visibleHeight - 60, 260) : 740;
}

int pageHeight(int measured, int limit)
{
    return std::min(limit, std::max(measured, heightFloor));
}

QString identity(const QString& id, int occurrence)
{
    // The separator keeps id and number apart: without it, "a1" with occurrence 0 and "a" with
    // occurrence 10 would both become "a10".
    return id + QChar(0x1f) + QString::number(occurrence);
}

QList<KeyedItem> keyedItems(const QList<Card>& cards)
{
    QList<KeyedItem> result;
    // Counts over the whole page, not per card, from 0: the third item with one id gets occurrence
    // 2.
    QHash<QString, int> seen;
    const auto add = [&](const Item& item, int card) {
        result.append(KeyedItem{identity(item.id, seen[item.id]++), item, card});
    };
    for (int c = 0; c < cards.size(); ++c) {
        const Card& card = cards[c];
        if (card.title)
            add(*card.title, c);
        for (const Block& block : card.blocks)
            for (const Item& item : block.items)
                add(item, c);
        for (const Item& tab : card.tabs)
            add(tab, c);
    }
    return result;
}

QString cardWords(const Card& card)
{
    QStringList words;
    for (const Block& block : card.blocks)
        for (const Item& item : block.items)
            if (isLine(item) && item.id != ItemId::status && !item.text.trimmed().isEmpty())
                words.append(item.text.trimmed());
    return words.join(QLatin1Char(' '));
}

QList<Announcement> announcements(const Items& before, const Items& after)
{
    QHash<QString, Item> old;
    for (const KeyedItem& entry : keyedItems(cards(before)))
        old.insert(entry.key, entry.item);
    const QList<KeyedItem> now = keyedItems(cards(after));
    // A new card counts as already on screen when at least one of its keys was on the old page.
    // This needs its own pass, since a new line may stand before the item that shows its card was
    // kept.
    QSet<int> keptCards;
    for (const KeyedItem& entry : now)
        if (old.contains(entry.key))
            keptCards.insert(entry.card);

    QList<Announcement> heard;
    for (const KeyedItem& entry : now) {
        const Item& item = entry.item;
        const bool status = item.id == ItemId::status && isLine(item);
        const bool alert = item.type == ItemType::ok || item.type == ItemType::warn || item.type == ItemType::error;
        if ((!status && !alert) || item.text.trimmed().isEmpty())
            continue;
        const auto previous = old.constFind(entry.key);
        // A line that was blank before has no entry in `old`, because `cards` drops blank lines,
        // so its first text counts as an appearance.
        const bool changed = previous == old.cend() ? keptCards.contains(entry.card)
                                                    : previous->type != item.type || previous->text != item.text;
        if (changed)
            heard.append(Announcement{item.text.trimmed(), status && !alert});
    }
    return heard;
}

}  // namespace PageRules
