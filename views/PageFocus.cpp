// Where the keyboard goes when a page changes under it: back to its view
// when that view moved, to the card's next control when the page disables
// or removes the focused one, and onto a line of the card while that card
// has nothing else to take it. The focus never jumps to another card on
// its own, so a listener stays where they were.

#include "Page.h"

#include "CardView.h"
#include "ItemView.h"
#include "PageRules.h"

#include "model/Model.h"

#include <QApplication>
#include <QLineEdit>

namespace {

bool takesTab(const QWidget* control)
{
    return control && control->isEnabled() && (control->focusPolicy() & Qt::TabFocus);
}

}  // namespace

Page::FocusPlace Page::letGoOfLeavingFocus()
{
    FocusPlace place;
    QWidget* focused = QApplication::focusWidget();
    if (!focused || !m_content->isAncestorOf(focused))
        return place;
    const bool parked = focused == m_parkedOn;
    for (auto it = m_views.cbegin(); it != m_views.cend(); ++it) {
        if (it.value()->focusTarget() == focused || (parked && it.value()->widget() == focused)) {
            place.key = it.key();
            break;
        }
    }
    if (auto* edit = qobject_cast<QLineEdit*>(focused)) {
        place.cursor = edit->cursorPosition();
        place.selectionStart = edit->selectionStart();
        place.selectionLength = int(edit->selectedText().size());
    }
    if (place.key.isEmpty())
        return place;  // a card's title, which stays with its card

    // Does its view keep the focus through the new page? Not when the new
    // page disables the control, removes it or draws it as another type:
    // Qt would hand the focus to the next control in the window, in
    // whatever card that is.
    const ItemView* view = m_views.value(place.key);
    const QList<Card> cards = PageRules::cards(m_model.items());
    bool keeps = false;
    for (const PageRules::KeyedItem& entry : PageRules::keyedItems(cards)) {
        if (entry.key == place.key) {
            const bool tab = !cards[entry.card].tabs.isEmpty();
            keeps = tab || (entry.item.type == view->item().type && (parked || entry.item.enabled));
            break;
        }
    }
    if (keeps)
        return place;
    place.leaving = true;
    for (const ShownCard& card : std::as_const(m_cards))
        if (card.keys.contains(place.key))
            place.cardKeys = card.keys;
    focused->clearFocus();
    return place;
}

void Page::placeFocus(const FocusPlace& place)
{
    if (place.leaving) {
        placeLeftFocus(place);
    } else if (QWidget* target = focusTargetOf(place.key);
               target && target != QApplication::focusWidget() && target->isEnabled()) {
        // Its view moved between cards, which took its focus.
        target->setFocus(Qt::OtherFocusReason);
        if (auto* edit = qobject_cast<QLineEdit*>(target)) {
            if (place.selectionStart >= 0)
                edit->setSelection(place.selectionStart, place.selectionLength);
            else
                edit->setCursorPosition(place.cursor);
        }
    }
    followParkedFocus();

    // A page that comes with nothing focused (the first, or one that
    // replaced the last wholly) gives the focus to its first control,
    // where a listener starts reading.
    QWidget* focused = QApplication::focusWidget();
    if ((!focused || !isAncestorOf(focused)) && isActiveWindow())
        for (QWidget* target : std::as_const(m_focusOrder))
            if (takesTab(target)) {
                target->setFocus(Qt::OtherFocusReason);
                break;
            }
}

void Page::placeLeftFocus(const FocusPlace& place)
{
    const int card = cardHolding(place.cardKeys);
    if (card < 0)
        return;  // its card is gone too
    const QStringList& keys = m_cards[card].keys;
    const QString from = m_parkedFrom.isEmpty() ? place.key : m_parkedFrom;
    qsizetype at = keys.indexOf(from);
    if (at < 0)
        at = std::max<qsizetype>(0, keys.indexOf(place.key));

    if (m_parkedFrom.isEmpty()) {
        // Another control of the card: the next, or else the one before.
        for (qsizetype i = at + 1; i < keys.size(); ++i)
            if (QWidget* target = focusTargetOf(keys[i]); takesTab(target))
                return target->setFocus(Qt::OtherFocusReason);
        for (qsizetype i = at - 1; i >= 0; --i)
            if (QWidget* target = focusTargetOf(keys[i]); takesTab(target))
                return target->setFocus(Qt::OtherFocusReason);
    }
    // None: the focus waits on the card's nearest line (its status),
    // before the control or else after it, or else on the card's title.
    for (qsizetype i = at - 1; i >= 0; --i)
        if (QWidget* line = lineOf(keys[i]))
            return park(from, line);
    for (qsizetype i = at + 1; i < keys.size(); ++i)
        if (QWidget* line = lineOf(keys[i]))
            return park(from, line);
    if (m_cards[card].kind == ShownCard::Ordinary)
        if (QWidget* title = static_cast<CardView*>(m_cards[card].view)->titleLabel())
            park(from, title);
}

void Page::park(const QString& control, QWidget* line)
{
    if (line->focusPolicy() == Qt::NoFocus)
        line->setFocusPolicy(Qt::ClickFocus);  // held, but never a Tab stop
    line->setFocus(Qt::OtherFocusReason);
    m_parkedFrom = control;
    m_parkedOn = line;
}

void Page::followParkedFocus()
{
    if (m_parkedFrom.isEmpty())
        return;
    QWidget* focused = QApplication::focusWidget();
    if (focused && focused != m_parkedOn) {
        m_parkedFrom.clear();  // the user has moved on
        return;
    }
    QWidget* control = focusTargetOf(m_parkedFrom);
    if (control && !control->isEnabled())
        return;  // its step is still under way
    // The control is back, or its step is done and it is gone: then the
    // next step is the next control of its card, or of the cards after it.
    QWidget* next = control;
    int card = 0;
    while (card < m_cards.size() && !(m_parkedOn && m_cards[card].view->isAncestorOf(m_parkedOn)))
        ++card;
    for (int c = card; c < m_cards.size() && !next; ++c)
        for (const QString& key : std::as_const(m_cards[c].keys))
            if (QWidget* target = focusTargetOf(key); takesTab(target)) {
                next = target;
                break;
            }
    m_parkedFrom.clear();
    m_parkedOn = nullptr;
    if (next)
        next->setFocus(Qt::OtherFocusReason);
}

QWidget* Page::focusTargetOf(const QString& key) const
{
    ItemView* view = m_views.value(key);
    return view ? view->focusTarget() : nullptr;
}

QWidget* Page::lineOf(const QString& key) const
{
    ItemView* view = m_views.value(key);
    return view && !view->focusTarget() ? view->widget() : nullptr;
}

int Page::cardHolding(const QStringList& keys) const
{
    for (int c = 0; c < m_cards.size(); ++c)
        for (const QString& key : keys)
            if (m_cards[c].keys.contains(key))
                return c;
    return -1;
}
