// The rows of single items, and how each shows a newer version of its item.

#include "Rows.h"

#include "Style.h"
#include "Switch.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

QHBoxLayout* bareRow(QWidget* holder, int spacing)
{
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A mark that stands by the first line of the text beside it, however many
// lines that text wraps to.
QVBoxLayout* markColumn(Symbol* mark, int top)
{
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, top, 0, 0);
    column->addWidget(mark);
    column->addStretch(1);
    return column;
}

// A label as wide as its text, lines unwrapped: the layout narrows it, and
// it wraps, only when the row has less room.
class HuggingLabel : public Label {
public:
    using Label::Label;

    QSize sizeHint() const override
    {
        const QMargins margins = contentsMargins();
        const int width = fontMetrics().boundingRect(QRect(), Qt::TextExpandTabs, text()).width() + 1 + margins.left()
            + margins.right();
        return {width, heightForWidth(width)};
    }
};

}  // namespace

TextRow::TextRow(Style::Text style, const QColor& color, QWidget* parent) : Label(QString(), parent)
{
    Style::styleLabel(this, style, color);
}

void TextRow::apply(const Item&, bool)
{
    setText(item().text);
}

CalloutRow::CalloutRow(const QColor& color, Symbol::Kind symbol, const QString& kind, const QPalette& palette,
                       QWidget* parent)
    : RoundedBox(8, Style::withOpacity(color, 0.12), parent)
    , m_text(new Label(QString()))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    layout->addLayout(markColumn(new Symbol(symbol, color, 15), 1));
    Style::styleLabel(m_text, Style::Text::Body, Style::primary(palette));
    layout->addWidget(m_text, 1, Qt::AlignTop);
    setAccessibleDescription(kind);
}

void CalloutRow::apply(const Item&, bool)
{
    m_text->setText(item().text);
    setAccessibleName(item().text);
}

OkRow::OkRow(const QPalette& palette, QWidget* parent) : QWidget(parent), m_text(new HuggingLabel(QString()))
{
    // A capsule around one line; its corners stay as round around several.
    auto* pill = new RoundedBox(11, Style::withOpacity(Style::green(palette), 0.13));
    auto* content = new QHBoxLayout(pill);
    content->setContentsMargins(10, 4, 10, 4);
    content->setSpacing(6);
    // A text wider than the card wraps inside the pill, which otherwise hugs
    // its text.
    content->addLayout(markColumn(new Symbol(Symbol::CheckmarkCircle, Style::green(palette), 13), 2));
    Style::styleLabel(m_text, Style::Text::Callout, Style::primary(palette), QFont::Medium);
    content->addWidget(m_text, 1);
    setAccessibleDescription(QStringLiteral("Confirmation"));

    QHBoxLayout* row = bareRow(this, 0);
    row->addWidget(pill);
    row->addStretch(1);
}

void OkRow::apply(const Item&, bool)
{
    m_text->setText(item().text);
    setAccessibleName(item().text);
}

SwitchRow::SwitchRow(const QPalette& palette, QWidget* parent)
    : QWidget(parent)
    , m_text(new Label(QString()))
    , m_switch(new Switch(false))
{
    QHBoxLayout* layout = bareRow(this, 10);
    Style::styleLabel(m_text, Style::Text::Body, Style::primary(palette));
    layout->addWidget(m_text, 1, Qt::AlignVCenter);
    layout->addWidget(m_switch, 0, Qt::AlignVCenter);
    m_text->setBuddy(m_switch);
    // The switch moves only when the next page says so.
    connect(m_switch, &QAbstractButton::clicked, this, [this] { emit switched(item(), !m_switch->on()); });
}

QWidget* SwitchRow::focusTarget()
{
    return m_switch;
}

void SwitchRow::apply(const Item&, bool)
{
    m_text->setText(item().text);
    m_switch->setObjectName(item().id);
    m_switch->setAccessibleName(item().text);
    m_switch->setOn(item().value == QLatin1String("1"));
    m_switch->setEnabled(item().enabled);
}

ChoiceRow::ChoiceRow(const QPalette& palette, QWidget* parent)
    : QWidget(parent)
    , m_text(new Label(QString()))
    , m_menu(new QComboBox)
{
    QHBoxLayout* layout = bareRow(this, 10);
    Style::styleLabel(m_text, Style::Text::Body, Style::secondary(palette));
    m_text->setWordWrap(false);
    layout->addWidget(m_text, 0, Qt::AlignVCenter);
    m_menu->setFont(Style::font(Style::Text::Body));
    m_menu->setMaximumWidth(340);
    m_menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    layout->addWidget(m_menu, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    // Read as "Device, combo box, Two": the label names the menu.
    m_text->setBuddy(m_menu);
    connect(m_menu, &QComboBox::activated, this, [this](int index) {
        emit chosen(item(), index);
        // The menu shows what the page says until the next page arrives.
        const QSignalBlocker blocker(m_menu);
        m_menu->setCurrentIndex(selected());
    });
}

QWidget* ChoiceRow::focusTarget()
{
    return m_menu;
}

int ChoiceRow::selected() const
{
    // A value that names no entry selects nothing.
    const int index = choiceIndex(item().value);
    return index < m_menu->count() ? index : -1;
}

void ChoiceRow::apply(const Item& before, bool fresh)
{
    m_text->setText(item().text);
    m_menu->setObjectName(item().id);
    m_menu->setAccessibleName(item().text);
    const QSignalBlocker blocker(m_menu);
    // New entries close an open menu, so equal ones are left alone.
    if (fresh || before.options != item().options) {
        m_menu->clear();
        m_menu->addItems(item().options);
    }
    if (m_menu->currentIndex() != selected())
        m_menu->setCurrentIndex(selected());
    m_menu->setEnabled(item().enabled);
}

InputRow::InputRow(TypedText typed, const QPalette& palette, QWidget* parent)
    : QLineEdit(parent)
    , m_typed(std::move(typed))
{
    setFont(Style::font(Style::Text::Body));
    setMinimumHeight(28);
    const auto css = [](const QColor& c) { return c.name(QColor::HexArgb); };
    setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 4px 8px;"
                                 " background: %2; color: %3; }"
                                 " QLineEdit:focus { border: 2px solid %4; padding: 3px 7px; }"
                                 " QLineEdit:disabled { color: %5; }")
                      .arg(css(Style::primary(palette, 0.18)), css(Style::controlBackground(palette)),
                           css(Style::primary(palette)), css(Style::accent(palette)), css(Style::tertiary(palette))));
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) { emit edited(item(), text); });
    connect(this, &QLineEdit::returnPressed, this, &InputRow::submitted);
}

void InputRow::apply(const Item& before, bool fresh)
{
    setObjectName(item().id);
    // The typed text is the user's: it is set once, and a field whose id
    // changed takes the text typed for the new id.
    if (fresh || before.id != item().id)
        setText(m_typed(item().id));
    setPlaceholderText(item().text);
    setAccessibleName(item().text);
    setAccessibleDescription(item().text);
    setEnabled(item().enabled);
}
