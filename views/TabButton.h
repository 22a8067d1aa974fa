#pragma once

#include <QAbstractButton>

// One tab of a tab bar. The selected tab (a disabled item) is filled with
// the accent colour; it still looks like a tab, never greyed.
class TabButton : public QAbstractButton {
public:
    TabButton(const QString& text, bool selected, QWidget* parent = nullptr);
    bool selected() const { return m_selected; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    bool m_selected;
};
