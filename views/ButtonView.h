#pragma once

#include "ItemView.h"

#include <QAbstractButton>

// An item shown as a button the page paints itself: the button is the
// item's widget and takes its focus, and it repaints as the pointer comes
// and goes, for its hover look.
class ButtonView : public QAbstractButton, public ItemView {
public:
    using QAbstractButton::QAbstractButton;
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override { return this; }

protected:
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
};
