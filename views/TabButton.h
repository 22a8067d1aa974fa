#pragma once

#include "ButtonView.h"

// One tab of a tab bar. The selected tab (a disabled item) is filled with
// the accent colour; it still looks like a tab, never greyed, and pressing
// it does nothing.
class TabButton : public ButtonView {
    Q_OBJECT

public:
    explicit TabButton(QWidget* parent = nullptr);
    bool selected() const { return !item().enabled; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void apply(const Item& before, bool fresh) override;
    void paintEvent(QPaintEvent*) override;
};
