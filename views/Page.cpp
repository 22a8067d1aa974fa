#include "Page.h"

#include "Accessibility.h"
#include "ItemView.h"
#include "Label.h"
#include "PushButton.h"
#include "RoundedBox.h"
#include "Rows.h"
#include "Style.h"
#include "TabBar.h"
#include "TabButton.h"

#include "model/Model.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <type_traits>

namespace {

std::optional<int> visibleScreenHeight()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry().height();
    return std::nullopt;
}

// Where the user was typing, for a field that had to move between cards
// (moving takes its focus, and focus leaving a field clears its selection).
struct TypingPlace {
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
    Accessibility::install();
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

// The item views are owned by the widgets they are; the widgets by the page.
Page::~Page() = default;

void Page::scheduleRefresh()
{
    // Model changes often come from a press on this very page; the views
    // change once control has returned to the event loop, and several
    // changes in a row cost one update.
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
    if (m_built && m_model.items() == m_shown) {
        // The wait for a starting loader's first page is over, and that
        // page, if any, was as empty as the window.
        if (m_heightHeld && !m_model.awaitingFirstPage())
            measure();
        return;
    }
    update();
}

QString Page::identity(const QString& id, int occurrence)
{
    return id + QChar(0x1f) + QString::number(occurrence);
}

void Page::update()
{
    m_shown = m_model.items();
    m_built = true;
    ++m_builds;

    // What has the keyboard now, so that it can be given back if its view moved.
    QWidget* focused = QApplication::focusWidget();
    QString focusedKey;
    TypingPlace typing;
    if (focused && m_content->isAncestorOf(focused)) {
        for (auto it = m_views.cbegin(); it != m_views.cend(); ++it) {
            if (it.value()->focusTarget() == focused) {
                focusedKey = it.key();
                break;
            }
        }
        if (auto* edit = qobject_cast<QLineEdit*>(focused)) {
            typing.cursor = edit->cursorPosition();
            typing.selectionStart = edit->selectionStart();
            typing.selectionLength = edit->selectedText().size();
        }
    }

    QHash<QString, ItemView*> old = std::exchange(m_views, {});
    const QList<ShownCard> oldCards = std::exchange(m_cards, {});
    QHash<QString, int> cardOf;
    for (int i = 0; i < oldCards.size(); ++i)
        for (const QString& key : oldCards[i].keys)
            cardOf.insert(key, i);
    QList<bool> taken(oldCards.size(), false);

    QHash<QString, int> seen;
    const auto keyOf = [&](const Item& item) { return identity(item.id, seen[item.id]++); };
    // The old view of this identity when it draws the same type (and is of
    // the kind `make` makes); otherwise a new one.
    const auto viewFor = [&](const QString& key, const Item& item, bool first, auto make) -> ItemView* {
        using Made = std::remove_pointer_t<decltype(make())>;
        ItemView* view = old.take(key);
        if (view && (view->item().type != item.type || !dynamic_cast<Made*>(view))) {
            delete view->widget();
            view = nullptr;
        }
        if (!view) {
            view = make();
            if (!view)
                return nullptr;
            ++m_viewsMade;
        }
        view->setItem(item, first);
        m_views.insert(key, view);
        return view;
    };

    QList<QWidget*> focusOrder;
    int position = 1;  // after the header
    for (const Card& card : cards(m_shown)) {
        const ShownCard::Kind kind = card.footer ? ShownCard::Footer
            : !card.tabs.isEmpty()               ? ShownCard::Tabs
                                                 : ShownCard::Ordinary;
        Items members;
        if (card.title)
            members.append(*card.title);
        for (const Block& block : card.blocks)
            members += block.items;
        members += card.tabs;
        QStringList keys;
        for (const Item& item : std::as_const(members))
            keys.append(keyOf(item));

        // The card view that held the first of these items, when it is of this kind.
        ShownCard shown{kind, nullptr, keys};
        for (const QString& key : std::as_const(keys)) {
            const int was = cardOf.value(key, -1);
            if (was >= 0 && !taken[was] && oldCards[was].kind == kind) {
                taken[was] = true;
                shown.view = oldCards[was].view;
                shown.footer = oldCards[was].footer;
                break;
            }
        }

        int next = 0;
        switch (kind) {
        case ShownCard::Footer: {
            const Item& item = card.blocks.first().items.first();
            if (!shown.view) {
                auto* footer = new TextRow(Style::Text::Footnote, Style::tertiary(palette()));
                footer->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
                shown.view = footer;
                shown.footer = footer;
                ++m_viewsMade;
            }
            shown.footer->setItem(item, false);
            break;
        }
        case ShownCard::Tabs: {
            auto* bar = shown.view ? static_cast<TabBar*>(shown.view) : new TabBar(palette());
            shown.view = bar;
            QList<TabButton*> tabs;
            for (const Item& item : card.tabs) {
                ItemView* view = viewFor(keys[next++], item, false, [this] { return tab(); });
                tabs.append(static_cast<TabButton*>(view));
                focusOrder.append(view->focusTarget());
            }
            bar->arrange(tabs);
            break;
        }
        case ShownCard::Ordinary: {
            auto* view = shown.view ? static_cast<CardView*>(shown.view) : new CardView(palette());
            shown.view = view;
            if (card.title)
                ++next;
            QList<CardView::Block> blocks;
            for (const Block& block : card.blocks) {
                CardView::Block arranged;
                arranged.buttons = block.items.size() > 1 || block.items.first().type == QLatin1String("button");
                for (const Item& item : block.items) {
                    const bool first = isFirstButton(item, card);
                    ItemView* itemView = arranged.buttons
                        ? viewFor(keys[next++], item, first, [this] { return button(); })
                        : viewFor(keys[next++], item, first, [&] { return row(item); });
                    if (!itemView)
                        continue;  // a type drawn as nothing
                    arranged.views.append(itemView->widget());
                    if (QWidget* target = itemView->focusTarget())
                        focusOrder.append(target);
                }
                if (!arranged.views.isEmpty())
                    blocks.append(arranged);
            }
            const QString firstType = card.blocks.isEmpty() ? QString() : card.blocks.first().items.first().type;
            view->arrange(card.title, firstType, blocks);
            break;
        }
        }

        shown.view->setObjectName(card.id);
        if (QLayoutItem* at = m_stack->itemAt(position); !at || at->widget() != shown.view)
            m_stack->insertWidget(position, shown.view);
        if (shown.view->isHidden())
            shown.view->show();
        ++position;
        m_cards.append(shown);
    }

    // What is gone: the views of items no longer on the page, then the cards
    // no item led back to (their remaining children go with them).
    for (ItemView* view : std::as_const(old))
        delete view->widget();
    for (int i = 0; i < oldCards.size(); ++i)
        if (!taken[i])
            delete oldCards[i].view;

    orderFocus(focusOrder);
    if (ItemView* view = m_views.value(focusedKey)) {
        QWidget* target = view->focusTarget();
        if (target && target != QApplication::focusWidget() && target->isEnabled()) {
            target->setFocus(Qt::OtherFocusReason);
            if (auto* edit = qobject_cast<QLineEdit*>(target)) {
                if (typing.selectionStart >= 0)
                    edit->setSelection(typing.selectionStart, typing.selectionLength);
                else
                    edit->setCursorPosition(typing.cursor);
            }
        }
    }
    measure();
}

void Page::orderFocus(const QList<QWidget*>& order)
{
    // Tab and Shift+Tab follow the page, whatever order the views were made in.
    if (order == m_focusOrder)
        return;
    for (int i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    m_focusOrder = order;
}

void Page::forget()
{
    for (const ShownCard& card : std::as_const(m_cards))
        delete card.view;
    m_cards.clear();
    m_views.clear();
    m_focusOrder.clear();
    m_built = false;
}

void Page::measure()
{
    m_stack->activate();
    const int width = QWidget::width() > 0 ? QWidget::width() : Page::width;
    QLayout* layout = m_content->layout();
    const int measured = layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
    m_height = measured;
    // Between two pages (the setup page gone, a starting loader's first
    // page still on its way) the window empties but keeps its height:
    // shrinking to the header only to grow again a moment later is a flash,
    // not a page. An empty page of the loader's own is a page.
    m_heightHeld = m_shown.isEmpty() && m_pageMeasured && m_model.awaitingFirstPage();
    if (m_heightHeld)
        return;
    m_pageMeasured = !m_shown.isEmpty();
    // The window follows only a real change, straight to the new height.
    const int height = pageHeight(m_height, heightLimit(visibleScreenHeight()));
    if (height != QWidget::height() || minimumHeight() != maximumHeight())
        setFixedHeight(height);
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
    if (event->type() == QEvent::PaletteChange && m_built) {
        forget();
        update();
    }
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

ItemView* Page::row(const Item& item)
{
    const QString& type = item.type;
    const QPalette& pal = palette();
    if (type == QLatin1String("text"))
        return new TextRow(Style::Text::Body, Style::primary(pal));
    if (type == QLatin1String("muted"))
        return new TextRow(Style::Text::Callout, Style::secondary(pal));
    if (type == QLatin1String("error"))
        return new CalloutRow(Style::red(pal), Symbol::XmarkOctagon, QStringLiteral("Error"), pal);
    if (type == QLatin1String("warn"))
        return new CalloutRow(Style::orange(pal), Symbol::ExclamationTriangle, QStringLiteral("Warning"), pal);
    if (type == QLatin1String("ok"))
        return new OkRow(pal);
    if (type == QLatin1String("button"))
        return button();
    if (type == QLatin1String("check"))
        return new SwitchRow(m_model, pal);
    if (type == QLatin1String("choice"))
        return new ChoiceRow(m_model, pal);
    if (type == QLatin1String("input"))
        return new InputRow(m_model, pal);
    return nullptr;  // unknown types take no space
}

PushButton* Page::button()
{
    auto* view = new PushButton;
    // The item on screen when the press ends is the one that is sent.
    connect(view, &QAbstractButton::clicked, this, [this, view] { m_model.clicked(view->item()); });
    return view;
}

TabButton* Page::tab()
{
    auto* view = new TabButton;
    connect(view, &QAbstractButton::clicked, this, [this, view] {
        if (!view->selected())
            m_model.clicked(view->item());
    });
    return view;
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
