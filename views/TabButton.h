#pragma once

#include "ItemView.h"

#include <QAbstractButton>

// One tab of a tab bar. The selected tab (a disabled item) is filled with
// the accent colour; it still looks like a tab, never greyed, and pressing
// it does nothing.
class TabButton : public QAbstractButton, public ItemView {
    Q_OBJECT

public:
    explicit TabButton(QWidget* parent = nullptr);
    bool selected() const { return !item().enabled; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override { return this; }

protected:
    void apply(const Item& before, bool fresh) override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
};
