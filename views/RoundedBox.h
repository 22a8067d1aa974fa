#pragma once

#include <QColor>
#include <QWidget>

// A container drawn as a filled rounded rectangle, optionally outlined.
// A negative radius makes a capsule (half the height).
class RoundedBox : public QWidget {
    Q_OBJECT

public:
    RoundedBox(qreal radius, const QColor& fill, QWidget* parent = nullptr);
    void setOutline(const QColor& color) { m_outline = color; }
    void setFill(const QColor& color);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal m_radius;
    QColor m_fill;
    QColor m_outline = Qt::transparent;
};
