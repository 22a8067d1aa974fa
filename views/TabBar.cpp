#include "TabBar.h"

#include "Style.h"
#include "TabButton.h"

#include <QHBoxLayout>

TabBar::TabBar(const QPalette& palette, QWidget* parent)
    : RoundedBox(10, Style::primary(palette, 0.06), parent)
    , m_layout(new QHBoxLayout(this))
{
    m_layout->setContentsMargins(4, 4, 4, 4);
    m_layout->setSpacing(4);
}

void TabBar::arrange(const QList<TabButton*>& tabs)
{
    if (tabs == m_tabs)
        return;
    while (QLayoutItem* old = m_layout->takeAt(0))
        delete old;
    for (TabButton* tab : tabs) {
        if (tab->parentWidget() != this)
            tab->setParent(this);
        if (tab->isHidden())
            tab->show();
        m_layout->addWidget(tab, 1);
    }
    m_tabs = tabs;
    // Showing a view lays its card out at once, half-built; laying the
    // finished card out now tells the page its real size, so the page's
    // first measurement is already its final height.
    m_layout->activate();
}
