#include "Page.h"

#include "Label.h"
#include "RoundedBox.h"
#include "Style.h"
#include "TabButton.h"

#include "model/Model.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const char* const inputIdProperty = "orvikInputId";

std::optional<int> visibleScreenHeight()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry().height();
    return std::nullopt;
}

// Where the user was typing, so that a new page can give it back.
struct TypingPlace {
    QString id;
    int cursor = 0;
    int selectionStart = -1;
    int selectionLength = 0;
};

}  // namespace

Page::Page(Model& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_scroll(new QScrollArea(this))
    , m_content(new QWidget)
    , m_stack(new QVBoxLayout(m_content))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scroll);

    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidget(m_content);
    m_scroll->setBackgroundRole(QPalette::Window);
    m_content->setAutoFillBackground(true);
    m_content->setBackgroundRole(QPalette::Window);

    m_stack->setContentsMargins(20, 20, 20, 20);
    m_stack->setSpacing(12);
    m_stack->addWidget(header());
    m_stack->addStretch(1);

    setFixedHeight(m_height);
    // Sizes settle only once the views are polished and laid out: measure
    // again whenever the content's layout asks for it.
    m_content->installEventFilter(this);
    connect(&m_model, &Model::changed, this, &Page::scheduleRefresh);
    refresh();
}

void Page::scheduleRefresh()
{
    // Model changes often come from a press on this very page; the widgets
    // are rebuilt once control has returned to the event loop, and several
    // changes in a row cost one rebuild.
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshPending = false;
        refresh();
    });
}

void Page::refresh()
{
    if (m_built && m_model.items() == m_shown)
        return;
    build();
}

void Page::build()
{
    TypingPlace typing;
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget()); edit && m_content->isAncestorOf(edit)) {
        typing.id = edit->property(inputIdProperty).toString();
        typing.cursor = edit->cursorPosition();
        typing.selectionStart = edit->selectionStart();
        typing.selectionLength = edit->selectedText().size();
    }

    for (const QPointer<QWidget>& view : std::as_const(m_cardViews)) {
        if (!view)
            continue;
        m_stack->removeWidget(view);
        view->hide();
        view->deleteLater();
    }
    m_cardViews.clear();

    m_shown = m_model.items();
    m_built = true;
    ++m_builds;
    for (const Card& card : cards(m_shown)) {
        QWidget* view = card.footer ? footerView(card) : !card.tabs.isEmpty() ? tabBar(card.tabs) : cardView(card);
        view->setObjectName(card.id);
        m_stack->insertWidget(m_stack->count() - 1, view);
        m_cardViews.append(view);
    }

    if (!typing.id.isEmpty())
        restoreTyping(typing.id, typing.cursor, typing.selectionStart, typing.selectionLength);
    measure();
}

void Page::restoreTyping(const QString& id, int cursor, int selectionStart, int selectionLength)
{
    for (const QPointer<QWidget>& view : std::as_const(m_cardViews)) {
        for (auto* edit : view->findChildren<QLineEdit*>()) {
            if (edit->property(inputIdProperty).toString() != id || !edit->isEnabled())
                continue;
            edit->setFocus(Qt::OtherFocusReason);
            if (selectionStart >= 0)
                edit->setSelection(selectionStart, selectionLength);
            else
                edit->setCursorPosition(cursor);
            return;
        }
    }
}

void Page::measure()
{
    m_stack->activate();
    const int width = this->width() > 0 ? this->width() : 560;
    QLayout* layout = m_content->layout();
    const int measured = layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
    if (measured != m_height) {
        m_height = measured;
        Q_EMIT heightChanged(m_height);
    }
    setFixedHeight(pageHeight(m_height, heightLimit(visibleScreenHeight())));
}

bool Page::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_content && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
        QTimer::singleShot(0, this, &Page::measure);
    return QWidget::eventFilter(watched, event);
}

void Page::changeEvent(QEvent* event)
{
    // Colours are taken from the palette when the views are made.
    if (event->type() == QEvent::PaletteChange && m_built)
        build();
    QWidget::changeEvent(event);
}

QWidget* Page::header()
{
    auto* header = new QWidget;
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 2);
    layout->setSpacing(10);
    auto* bar = new RoundedBox(3, Style::accent(palette()));
    bar->setFixedSize(5, 24);
    auto* name = new Label(QStringLiteral("Orvik"));
    Style::styleLabel(name, Style::Text::Header, Style::primary(palette()), QFont::Bold);
    name->setWordWrap(false);
    layout->addWidget(bar, 0, Qt::AlignVCenter);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return header;
}

QWidget* Page::cardView(const Card& card)
{
    auto* box = new RoundedBox(10, Style::controlBackground(palette()));
    box->setOutline(Style::primary(palette(), 0.08));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);

    if (card.title) {
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(8);
        const QString first = card.blocks.isEmpty() || card.blocks.first().items.isEmpty()
            ? QString()
            : card.blocks.first().items.first().type;
        QColor dot = Style::withOpacity(Style::secondary(palette()), 0.5);
        if (first == QLatin1String("ok"))
            dot = Style::green(palette());
        else if (first == QLatin1String("text") || first == QLatin1String("warn"))
            dot = Style::orange(palette());
        else if (first == QLatin1String("error"))
            dot = Style::red(palette());
        auto* mark = new RoundedBox(-1, dot);
        mark->setFixedSize(9, 9);
        auto* title = new Label(card.title->text);
        Style::styleLabel(title, Style::Text::Title, Style::primary(palette()), QFont::DemiBold);
        titleRow->addWidget(mark, 0, Qt::AlignVCenter);
        titleRow->addWidget(title, 1, Qt::AlignVCenter);
        layout->addLayout(titleRow);
    }

    for (const Block& block : card.blocks) {
        if (block.items.size() == 1) {
            if (QWidget* view = row(block.items.first(), isFirstButton(block.items.first(), card)))
                layout->addWidget(view);
        } else if (block.items.size() > 1) {
            auto* buttons = new QHBoxLayout;
            buttons->setSpacing(8);
            for (const Item& item : block.items)
                buttons->addWidget(button(item, isFirstButton(item, card)), 0, Qt::AlignVCenter);
            buttons->addStretch(1);
            layout->addLayout(buttons);
        }
    }
    return box;
}

QWidget* Page::tabBar(const Items& tabs)
{
    auto* bar = new RoundedBox(10, Style::primary(palette(), 0.06));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    for (const Item& tab : tabs) {
        auto* view = new TabButton(tab.text, !tab.enabled);
        view->setObjectName(tab.id);
        if (tab.enabled)
            connect(view, &QAbstractButton::clicked, this, [this, tab] { m_model.clicked(tab); });
        layout->addWidget(view, 1);
    }
    return bar;
}

QWidget* Page::footerView(const Card& card)
{
    const Items& items = card.blocks.isEmpty() ? Items() : card.blocks.first().items;
    auto* footer = new Label(items.isEmpty() ? QString() : items.first().text);
    Style::styleLabel(footer, Style::Text::Footnote, Style::tertiary(palette()));
    footer->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return footer;
}

void Page::pressFirstButton()
{
    const Items items = m_model.items();
    for (const Item& item : items) {
        if (item.type == QLatin1String("button") && item.enabled) {
            m_model.clicked(item);
            return;
        }
    }
}

int Page::choiceIndex(const QString& value)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!decimal.match(value).hasMatch())
        return 0;
    bool ok = false;
    const int index = value.toInt(&ok);
    return ok ? index : 0;
}
