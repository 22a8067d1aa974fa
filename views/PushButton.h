#pragma once

#include "ItemView.h"

#include <QAbstractButton>

// A large push button: bordered, or filled with the accent colour when it
// is its card's primary button.
class PushButton : public QAbstractButton, public ItemView {
    Q_OBJECT

public:
    explicit PushButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override { return this; }

protected:
    void apply(const Item& before, bool fresh) override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
};
