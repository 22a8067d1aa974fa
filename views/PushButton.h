#pragma once

#include <QAbstractButton>

// A large push button: bordered, or filled with the accent colour when it
// is its card's primary button.
class PushButton : public QAbstractButton {
public:
    PushButton(const QString& text, bool prominent, QWidget* parent = nullptr);
    bool prominent() const { return m_prominent; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    bool m_prominent;
};
