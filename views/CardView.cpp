/*
 * Builds a card's layout around views it is handed. arrange() compares the request with what it
 * last showed, recolours the dot if the first type changed, then empties the layout and refills it
 * with the title row and the blocks. The dot and title label live as long as the card and are only
 * hidden when there is no title.
 */
#include "CardView.h"

#include "Label.h"
#include "Style.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

CardView::CardView(const QPalette& palette, QWidget* parent)
    : RoundedBox(10, Style::controlBackground(palette), parent)
    , m_layout(new QVBoxLayout(this))
    , m_dot(new RoundedBox(-1, Qt::transparent, this))
    , m_title(new Label(QString(), this))
{
    setOutline(Style::primary(palette, 0.08));
    m_layout->setContentsMargins(14, 14, 14, 14);
    m_layout->setSpacing(8);
    m_dot->setFixedSize(9, 9);
    m_dot->hide();
    Style::styleLabel(m_title, Style::Text::Title, Style::primary(palette), QFont::DemiBold);
    m_title->hide();
}

// Must agree with the colours chosen in arrange(): text and warn share one meaning as they share
// orange, and a type without a colour of its own gives an empty string.
QString CardView::dotMeaning(const QString& firstType)
{
    if (firstType == ItemType::ok)
        return QStringLiteral("fine");
    if (firstType == ItemType::text || firstType == ItemType::warn)
        return QStringLiteral("needs attention");
    if (firstType == ItemType::error)
        return QStringLiteral("error");
    return {};
}

QWidget* CardView::titleLabel() const
{
    // A title with empty text still counts as shown; null means no arrange() yet or a card without
    // a title.
    return m_titleShown ? m_title : nullptr;
}

void CardView::arrange(const std::optional<Item>& title, const QString& firstType, const QList<BlockViews>& blocks)
{
    const std::optional<QString> titleText = title ? std::optional(title->text) : std::nullopt;
    // A new card's fields already equal an empty request, so without the flag a first call with no
    // title, type or blocks would return before the dot got its fill.
    if (m_arranged && titleText == m_titleShown && firstType == m_firstType && blocks == m_blocks)
        return;

    if (!m_arranged || firstType != m_firstType) {
        const QPalette& pal = palette();
        QColor dot = Style::withOpacity(Style::secondary(pal), 0.5);
        if (firstType == ItemType::ok)
            dot = Style::green(pal);
        else if (firstType == ItemType::text || firstType == ItemType::warn)
            dot = Style::orange(pal);
        else if (firstType == ItemType::error)
            dot = Style::red(pal);
        m_dot->setFill(dot);
        m_title->setAccessibleDescription(dotMeaning(firstType));
    }
    if (titleText) {
        m_title->setText(*titleText);
        setAccessibleName(*titleText);
    }

    // The layout is made anew from views that stay where they are: only
    // the boxes around them change, so nothing is hidden or recreated.
    while (QLayoutItem* old = m_layout->takeAt(0)) {
        // Deleting a layout item leaves its widget alive. A nested layout here is a row made by an
        // earlier call; the item of a plain view answers null.
        if (QLayout* inner = old->layout()) {
            while (QLayoutItem* innerItem = inner->takeAt(0))
                delete innerItem;
        }
        delete old;
    }
    const auto adopt = [this](QWidget* view) {
        // setParent() hides the widget it moves, so the check for hidden has to come after it.
        if (view->parentWidget() != this)
            view->setParent(this);
        if (view->isHidden())
            view->show();
    };
    if (titleText) {
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(8);
        titleRow->addWidget(m_dot, 0, Qt::AlignVCenter);
        titleRow->addWidget(m_title, 1, Qt::AlignVCenter);
        m_layout->addLayout(titleRow);
    }
    m_dot->setVisible(bool(titleText));
    m_title->setVisible(bool(titleText));
    for (const BlockViews& block : blocks) {
        if (block.views.isEmpty())
            continue;
        if (!block.buttons) {
            adopt(block.views.first());
            m_layout->addWidget(block.views.first());
            continue;
        }
        // A button keeps its own width at the card's leading edge.
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        for (QWidget* button : block.views) {
            adopt(button);
            row->addWidget(button, 0, Qt::AlignVCenter);
        }
        row->addStretch(1);
        m_layout->addLayout(row);
    }

    // Recorded last, because the comparisons above need the previous values.
    m_titleShown = titleText;
    m_firstType = firstType;
    m_blocks = blocks;
    m_arranged = true;
    // Showing a view lays its card out at once, half-built; laying the
    // finished card out now tells the page its real size, so the page's
    // first measurement is already its final height.
    m_layout->activate();
}
