/*
 * Paints the box behind its child widgets, with the outline drawn only when its colour is not
 * fully transparent.
 */
#include "RoundedBox.h"

#include <QPainter>

RoundedBox::RoundedBox(qreal radius, const QColor& fill, QWidget* parent)
    : QWidget(parent)
    , m_radius(radius)
    , m_fill(fill)
{
}

void RoundedBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so that a one-pixel outline falls on whole pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The capsule follows the current height: a widget 22 high has a box of 21 and a radius of
    // 10.5.
    const qreal radius = m_radius < 0 ? box.height() / 2 : m_radius;
    p.setBrush(m_fill);
    p.setPen(m_outline.alpha() ? QPen(m_outline, 1) : Qt::NoPen);
    p.drawRoundedRect(box, radius, radius);
}

void RoundedBox::setFill(const QColor& color)
{
    if (color == m_fill)
        return;
    m_fill = color;
    update();
}
