/*
 * Shows an item as a tab whose selection is read from the item's enabled flag, not stored
 * separately. apply copies the item into the button and schedules a repaint, and paintEvent asks
 * selected() again to choose the colours.
 */
#include "TabButton.h"

#include "Style.h"

#include <QAccessible>
#include <QPainter>

TabButton::TabButton(QWidget* parent) : ButtonView(parent)
{
    setFont(Style::font(Style::Text::Tab, QFont::DemiBold));
    // The layout ignores the text width, and with a minimum width of 0 a tab may become narrower
    // than its label, which paintEvent then elides.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Repaints on entering and leaving, which the underMouse() test in paintEvent relies on.
    setAttribute(Qt::WA_Hover);
}

void TabButton::apply(const Item& before, bool fresh)
{
    if (!fresh && before.enabled != item().enabled) {
        QAccessible::State changed;
        // These flags name the states that changed, not their new values, so they are true for
        // deselection too.
        changed.selected = true;
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    setObjectName(item().id);
    setText(item().text);
    setCursor(selected() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setFocusPolicy(selected() ? Qt::NoFocus : Qt::TabFocus);
    update();
}

QSize TabButton::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(text()) + 16, fontMetrics().height() + 14};
}

QSize TabButton::minimumSizeHint() const
{
    return {0, sizeHint().height()};
}

void TabButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (selected()) {
        p.setPen(Qt::NoPen);
        p.setBrush(Style::accent(pal));
        p.drawRoundedRect(box, 7, 7);
    } else if (underMouse() || isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(Style::primary(pal, isDown() ? 0.1 : 0.05));
        p.drawRoundedRect(box, 7, 7);
    }
    p.setPen(selected() ? QColor(Qt::white) : Style::primary(pal));
    p.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(text(), Qt::ElideRight, width() - 8));
}
