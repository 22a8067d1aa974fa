/*
 * Paints one of three marks into a fixed square. Coordinates are fractions of m_size, so a symbol
 * keeps its proportions at any size. Each case fills the shape in m_color first and then draws the
 * white mark over it.
 */
#include "Symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

Symbol::Symbol(Kind kind, const QColor& color, int size, QWidget* parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_color(color)
    , m_size(size)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Symbol::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = m_size;
    QPen mark(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

    switch (m_kind) {
    case XmarkOctagon: {
        QPainterPath octagon;
        const QPointF centre(s / 2, s / 2);
        // Dividing by the cosine of 22.5 degrees turns the distance to a side into the distance to
        // a corner: at size 20, 10 becomes about 10.82. The factor 0.98 below then puts the sides
        // 9.8 from the centre.
        const qreal radius = s / 2 / qCos(M_PI / 8);
        for (int i = 0; i < 8; ++i) {
            const qreal angle = M_PI / 8 + i * M_PI / 4;
            const QPointF corner = centre + QPointF(radius * qCos(angle), radius * qSin(angle)) * 0.98;
            // The first corner has to open the path, since lineTo on an empty path would start at
            // (0, 0).
            i == 0 ? octagon.moveTo(corner) : octagon.lineTo(corner);
        }
        octagon.closeSubpath();
        p.fillPath(octagon, m_color);
        p.setPen(mark);
        const qreal a = s * 0.33, b = s * 0.67;
        p.drawLine(QPointF(a, a), QPointF(b, b));
        p.drawLine(QPointF(b, a), QPointF(a, b));
        break;
    }
    case ExclamationTriangle: {
        QPainterPath triangle;
        triangle.moveTo(s / 2, s * 0.06);
        triangle.lineTo(s * 0.98, s * 0.92);
        triangle.lineTo(s * 0.02, s * 0.92);
        triangle.closeSubpath();
        // A pen in the fill colour rounds the triangle's corners.
        p.setPen(QPen(m_color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(m_color);
        p.drawPath(triangle);
        p.setPen(mark);
        p.drawLine(QPointF(s / 2, s * 0.38), QPointF(s / 2, s * 0.62));
        // Without this the mark pen would nearly double the dot's radius.
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s / 2, s * 0.77), s * 0.065, s * 0.065);
        break;
    }
    case CheckmarkCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(QRectF(0, 0, s, s));
        p.setPen(mark);
        p.setBrush(Qt::NoBrush);
        QPainterPath check;
        check.moveTo(s * 0.29, s * 0.52);
        check.lineTo(s * 0.44, s * 0.67);
        check.lineTo(s * 0.72, s * 0.36);
        p.drawPath(check);
        break;
    }
    }
}
