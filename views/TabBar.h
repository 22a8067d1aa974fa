#pragma once

#include "RoundedBox.h"

#include <QList>

class TabButton;
class QHBoxLayout;

// A tab card: the tabs side by side, sharing the bar's width equally. Like
// a card, it only arranges the tabs the page keeps.
class TabBar : public RoundedBox {
    Q_OBJECT

public:
    explicit TabBar(const QPalette& palette, QWidget* parent = nullptr);
    void arrange(const QList<TabButton*>& tabs);

private:
    QHBoxLayout* m_layout;
    QList<TabButton*> m_tabs;
};
