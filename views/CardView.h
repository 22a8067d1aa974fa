#pragma once

#include "RoundedBox.h"

#include "protocol/Item.h"

#include <QList>

#include <optional>

class Label;
class QVBoxLayout;

// An ordinary card: a title row with its status dot, then the card's blocks,
// on a rounded box. The card only arranges the views it is given; the page
// keeps them, so a view can move between cards and keep what the user is
// doing with it.
class CardView : public RoundedBox {
    Q_OBJECT

public:
    // The views of one of the card's blocks: a single row, or the buttons of
    // a button row.
    struct BlockViews {
        QList<QWidget*> views;
        bool buttons = false;
        friend bool operator==(const BlockViews&, const BlockViews&) = default;
    };

    explicit CardView(const QPalette& palette, QWidget* parent = nullptr);

    // Shows the title (none for a card without one), the dot's colour taken
    // from the first block's first item, and the blocks in order. Views that
    // stand elsewhere move here; an unchanged arrangement touches nothing.
    void arrange(const std::optional<Item>& title, const QString& firstType, const QList<BlockViews>& blocks);

    // The title's label while the card shows a title, else none.
    QWidget* titleLabel() const;

    // What the status dot means, as assistive technology reads it.
    static QString dotMeaning(const QString& firstType);

private:
    QVBoxLayout* m_layout;
    RoundedBox* m_dot;
    Label* m_title;
    std::optional<QString> m_titleShown;
    QString m_firstType;
    QList<BlockViews> m_blocks;
    bool m_arranged = false;
};
