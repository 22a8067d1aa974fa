#pragma once

#include "ButtonView.h"

// A large push button: bordered, or filled with the accent colour when it
// is its card's primary button.
class PushButton : public ButtonView {
    Q_OBJECT

public:
    explicit PushButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void apply(const Item& before, bool fresh) override;
    void paintEvent(QPaintEvent*) override;
};
