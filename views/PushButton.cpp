/*
 * Paints a push button by hand from the state that `apply` copies out of its item. `first()`
 * selects both the label's weight, which `sizeHint` measures, and the accent fill, which
 * `paintEvent` draws only while the button is enabled.
 */
#include "PushButton.h"

#include "Style.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

namespace {

constexpr int buttonHeight = 30;
constexpr int padding = 14;
constexpr qreal radius = 7;

}  // namespace

PushButton::PushButton(QWidget* parent) : ButtonView(parent)
{
    setFont(Style::font(Style::Text::Body, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Makes Qt repaint when the pointer enters or leaves, which the `underMouse()` fill in
    // `paintEvent` depends on.
    setAttribute(Qt::WA_Hover);
}

void PushButton::apply(const Item&, bool fresh)
{
    setObjectName(item().id);
    setText(item().text);
    // The current font's weight tells which look was applied last, so the font is replaced only
    // when that look changes. The heavier label may be wider, so the layout has to ask for the
    // size again.
    if (fresh || first() != (font().weight() == QFont::DemiBold)) {
        setFont(Style::font(Style::Text::Body, first() ? QFont::DemiBold : QFont::Medium));
        updateGeometry();
    }
    setEnabled(item().enabled);
    update();
}

QSize PushButton::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(text()) + 2 * padding, buttonHeight};
}

void PushButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool dark = Style::isDark(pal);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

    QColor fill, border, label;
    if (first() && isEnabled()) {
        fill = Style::accent(pal);
        border = Qt::transparent;
        label = Qt::white;
    } else {
        fill = dark ? QColor(255, 255, 255, 28) : QColor(255, 255, 255);
        border = Style::primary(pal, dark ? 0.12 : 0.16);
        label = Style::primary(pal);
    }
    // Pressed is tested before hovered, since a button held down is usually under the pointer as
    // well.
    if (isEnabled() && isDown())
        fill = first() ? fill.darker(118) : Style::primary(pal, 0.12);
    else if (isEnabled() && underMouse())
        fill = first() ? fill.lighter(108) : (dark ? QColor(255, 255, 255, 40) : QColor(246, 246, 248));
    if (!isEnabled()) {
        // Still a button, just not one to press: muted label, faint box.
        label = Style::primary(pal, 0.38);
        border = Style::primary(pal, dark ? 0.08 : 0.1);
        fill = dark ? QColor(255, 255, 255, 14) : QColor(250, 250, 251);
    }

    p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, radius, radius);
    if (Style::showsFocus(this)) {
        p.setPen(QPen(Style::withOpacity(Style::accent(pal), 0.5), 2));
        // The ring's centre lies 1.5 pixels inside the widget, so its 2-pixel stroke is not cut
        // off at the edge.
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
    p.setPen(label);
    p.drawText(rect(), Qt::AlignCenter, text());
}
