// How each item is drawn inside a card, and the controls that send events.

#include "Page.h"

#include "PushButton.h"
#include "Label.h"
#include "RoundedBox.h"
#include "Style.h"
#include "Switch.h"

#include "model/Model.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

namespace {

const char* const inputIdProperty = "orvikInputId";

QLabel* textLabel(const QString& text, Style::Text style, const QColor& color,
                  QFont::Weight weight = QFont::Normal)
{
    auto* label = new Label(text);
    Style::styleLabel(label, style, color, weight);
    return label;
}

// A bare horizontal row for controls that sit side by side in a block.
std::pair<QWidget*, QHBoxLayout*> horizontalRow(int spacing)
{
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return {holder, layout};
}

}  // namespace

QWidget* Page::row(const Item& item, bool first)
{
    const QString& type = item.type;
    const QPalette& pal = palette();
    if (type == QLatin1String("text"))
        return textLabel(item.text, Style::Text::Body, Style::primary(pal));
    if (type == QLatin1String("muted"))
        return textLabel(item.text, Style::Text::Callout, Style::secondary(pal));
    if (type == QLatin1String("error"))
        return callout(item, Style::red(pal), Symbol::XmarkOctagon);
    if (type == QLatin1String("warn"))
        return callout(item, Style::orange(pal), Symbol::ExclamationTriangle);
    if (type == QLatin1String("ok"))
        return okPill(item);
    if (type == QLatin1String("button")) {
        // A single button keeps its own width at the card's leading edge.
        auto [holder, layout] = horizontalRow(0);
        layout->addWidget(button(item, first));
        layout->addStretch(1);
        return holder;
    }
    if (type == QLatin1String("check"))
        return switchRow(item);
    if (type == QLatin1String("choice"))
        return choiceRow(item);
    if (type == QLatin1String("input"))
        return inputRow(item);
    return nullptr;  // unknown types take no space
}

QWidget* Page::button(const Item& item, bool first)
{
    auto* view = new PushButton(item.text, first);
    view->setObjectName(item.id);
    view->setEnabled(item.enabled);
    connect(view, &QAbstractButton::clicked, this, [this, item] { m_model.clicked(item); });
    return view;
}

QWidget* Page::callout(const Item& item, const QColor& color, Symbol::Kind symbol)
{
    auto* box = new RoundedBox(8, Style::withOpacity(color, 0.12));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    auto* mark = new Symbol(symbol, color, 15);
    auto* markColumn = new QVBoxLayout;
    markColumn->setContentsMargins(0, 1, 0, 0);
    markColumn->addWidget(mark);
    markColumn->addStretch(1);
    layout->addLayout(markColumn);
    layout->addWidget(textLabel(item.text, Style::Text::Body, Style::primary(palette())), 1, Qt::AlignTop);
    return box;
}

QWidget* Page::okPill(const Item& item)
{
    const QColor green = Style::green(palette());
    auto* pill = new RoundedBox(-1, Style::withOpacity(green, 0.13));
    auto* layout = new QHBoxLayout(pill);
    layout->setContentsMargins(10, 4, 10, 4);
    layout->setSpacing(6);
    layout->addWidget(new Symbol(Symbol::CheckmarkCircle, green, 13), 0, Qt::AlignVCenter);
    QLabel* label = textLabel(item.text, Style::Text::Callout, Style::primary(palette()), QFont::Medium);
    label->setWordWrap(false);
    layout->addWidget(label, 0, Qt::AlignVCenter);

    auto [holder, row] = horizontalRow(0);
    row->addWidget(pill);
    row->addStretch(1);
    return holder;
}

QWidget* Page::switchRow(const Item& item)
{
    auto [holder, layout] = horizontalRow(10);
    layout->addWidget(textLabel(item.text, Style::Text::Body, Style::primary(palette())), 1, Qt::AlignVCenter);
    const bool on = item.value == QLatin1String("1");
    auto* toggle = new Switch(on);
    toggle->setObjectName(item.id);
    toggle->setEnabled(item.enabled);
    // The switch shows the new position only when the next page says so.
    connect(toggle, &QAbstractButton::clicked, this, [this, id = item.id, on] {
        m_model.send({QStringLiteral("check"), id, on ? QStringLiteral("0") : QStringLiteral("1")});
    });
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    return holder;
}

QWidget* Page::choiceRow(const Item& item)
{
    auto [holder, layout] = horizontalRow(10);
    QLabel* label = textLabel(item.text, Style::Text::Body, Style::secondary(palette()));
    label->setWordWrap(false);
    layout->addWidget(label, 0, Qt::AlignVCenter);

    auto* menu = new QComboBox;
    menu->setObjectName(item.id);
    menu->setFont(Style::font(Style::Text::Body));
    menu->setMaximumWidth(340);
    menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    menu->setAccessibleName(item.text);
    for (const QString& option : item.options)
        menu->addItem(option);
    // A value that names no entry selects nothing.
    const int selected = choiceIndex(item.value);
    menu->setCurrentIndex(selected < item.options.size() ? selected : -1);
    menu->setEnabled(item.enabled);
    connect(menu, &QComboBox::activated, this, [this, menu, id = item.id, selected](int index) {
        m_model.send({QStringLiteral("choice"), id, QString::number(index)});
        // The menu shows what the page says until the next page arrives.
        const QSignalBlocker blocker(menu);
        menu->setCurrentIndex(selected < menu->count() ? selected : -1);
    });
    layout->addWidget(menu, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return holder;
}

QWidget* Page::inputRow(const Item& item)
{
    auto* field = new QLineEdit(m_model.texts().value(item.id));
    field->setObjectName(item.id);
    field->setProperty(inputIdProperty, item.id);
    field->setPlaceholderText(item.text);
    field->setFont(Style::font(Style::Text::Body));
    field->setMinimumHeight(28);
    field->setEnabled(item.enabled);
    const auto css = [](const QColor& c) { return c.name(QColor::HexArgb); };
    field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 4px 8px;"
                                        " background: %2; color: %3; }"
                                        " QLineEdit:focus { border: 2px solid %4; padding: 3px 7px; }"
                                        " QLineEdit:disabled { color: %5; }")
                             .arg(css(Style::primary(palette(), 0.18)), css(Style::controlBackground(palette())),
                                  css(Style::primary(palette())), css(Style::accent(palette())),
                                  css(Style::tertiary(palette()))));
    connect(field, &QLineEdit::textEdited, this,
            [this, id = item.id](const QString& text) { m_model.setText(id, text); });
    connect(field, &QLineEdit::returnPressed, this, &Page::pressFirstButton);
    return field;
}
