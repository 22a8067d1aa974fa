#pragma once

#include "protocol/Item.h"

#include <utility>

class QWidget;

// The view of one item, kept while its item stays on the page. A newer
// version of the item is shown in place; a different type takes a new view.
// The view holds the version on screen, so that what it sends always
// speaks of the page the user sees.
class ItemView {
public:
    virtual ~ItemView() = default;

    virtual QWidget* widget() = 0;
    // The control that takes keyboard focus, or none for text.
    virtual QWidget* focusTarget() { return nullptr; }

    const Item& item() const { return m_item; }
    bool first() const { return m_first; }

    // Shows a version of the item; setters leave equal values alone, so an
    // unchanged item touches nothing.
    void setItem(const Item& item, bool first)
    {
        if (m_shown && item == m_item && first == m_first)
            return;
        const Item before = std::exchange(m_item, item);
        m_first = first;
        apply(before, !std::exchange(m_shown, true));
    }

protected:
    // `fresh` is true the first time, when `before` holds nothing.
    virtual void apply(const Item& before, bool fresh) = 0;

private:
    Item m_item{};
    bool m_first = false;
    bool m_shown = false;
};
