/*
 * Paints a sliding switch from m_on, which changes only through setOn once the switch is built. A
 * real change there schedules a repaint and notifies assistive technology; a click by itself does
 * neither.
 */
#include "Switch.h"

#include "Style.h"

#include <QAccessible>
#include <QPainter>

Switch::Switch(bool on, QWidget* parent) : QAbstractButton(parent), m_on(on)
{
    setCheckable(false);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
}

void Switch::setOn(bool on)
{
    if (on == m_on)
        return;
    m_on = on;
    update();
    QAccessible::State changed;
    // The flag marks which state changed, not its new value, so it is true for switching off as
    // well.
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void Switch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    if (!isEnabled())
        p.setOpacity(0.4);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(m_on ? Style::accent(pal) : Style::primary(pal, Style::isDark(pal) ? 0.25 : 0.14));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);

    // At 36 by 20 the track is 35 by 19 and the knob 15 wide, with x at 2.5 when off and 18.5 when
    // on.
    const qreal knob = track.height() - 4;
    const qreal x = m_on ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(x, track.top() + 2.5, knob, knob));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (Style::showsFocus(this)) {
        p.setPen(QPen(Style::withOpacity(Style::accent(pal), 0.5), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(1, 1, -1, -1), track.height() / 2 - 1, track.height() / 2 - 1);
    }
}
