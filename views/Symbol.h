#pragma once

#include <QColor>
#include <QWidget>

// The three symbols the rows use, drawn in one colour: a filled octagon
// with a cross (errors), a filled triangle with an exclamation mark
// (warnings) and a filled circle with a check mark (done).
class Symbol : public QWidget {
public:
    enum Kind { XmarkOctagon, ExclamationTriangle, CheckmarkCircle };

    Symbol(Kind kind, const QColor& color, int size, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Kind m_kind;
    QColor m_color;
    int m_size;
};
