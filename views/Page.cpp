#include "Page.h"

#include "Accessibility.h"
#include "Announcer.h"
#include "CardView.h"
#include "ItemView.h"
#include "Label.h"
#include "PageRules.h"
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

}  // namespace

Page::Page(Model& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_scroll(new QScrollArea(this))
    , m_content(new QWidget)
    , m_stack(new QVBoxLayout(m_content))
    , m_announcer(new Announcer(this))
{
    Accessibility::install();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scroll);

    m_scroll->setFrameShape(QFrame::NoFrame);
    // The controls take the focus, not the area around them: a stop there
    // would say nothing.
    m_scroll->setFocusPolicy(Qt::NoFocus);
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
    connect(&m_model, &Model::changed, this, &Page::followModelSoon);
    followModel();
}

// The item views are owned by the widgets they are; the widgets by the page.
Page::~Page() = default;

void Page::followModelSoon()
{
    // Model changes often come from a press on this very page; the views
    // change once control has returned to the event loop, and several
    // changes in a row cost one reconciliation.
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshPending = false;
        followModel();
    });
}

void Page::followModel()
{
    if (m_built && m_model.items() == m_shown) {
        // The wait for a starting loader's first page is over, and that
        // page, if any, was as empty as the window.
        if (m_heightHeld && !m_model.awaitingFirstPage())
            measure();
        return;
    }
    reconcile();
}

// What one reconciliation works with: the views of the page before it, and
// what it has made of them so far.
struct Page::Reconciliation {
    QHash<QString, ItemView*> old;  // by identity; what is left at the end is gone
    QList<ShownCard> oldCards;
    QHash<QString, int> cardOf;  // an identity's card before
    QList<bool> taken;           // the old cards a new one has taken over
    QHash<QString, int> seen;    // items met so far, by id
    QList<QWidget*> focusOrder;

    QString keyOf(const Item& item) { return PageRules::identity(item.id, seen[item.id]++); }
};

void Page::reconcile()
{
    const Items before = m_built ? m_shown : Items();
    m_shown = m_model.items();
    m_built = true;
    ++m_builds;

    const FocusPlace focus = letGoOfLeavingFocus();
    Reconciliation pass;
    pass.old = std::exchange(m_views, {});
    pass.oldCards = std::exchange(m_cards, {});
    for (int i = 0; i < pass.oldCards.size(); ++i)
        for (const QString& key : std::as_const(pass.oldCards[i].keys))
            pass.cardOf.insert(key, i);
    pass.taken = QList<bool>(pass.oldCards.size(), false);

    int position = 1;  // after the header
    for (const Card& card : PageRules::cards(m_shown)) {
        ShownCard shown = placeCard(card, pass);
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
    for (ItemView* view : std::as_const(pass.old))
        delete view->widget();
    for (int i = 0; i < pass.oldCards.size(); ++i)
        if (!pass.taken[i])
            delete pass.oldCards[i].view;

    orderFocus(pass.focusOrder);
    placeFocus(focus);
    for (const PageRules::Announcement& announcement : PageRules::announcements(before, m_shown))
        m_announcer->announce(announcement);
    measure();
}

Page::ShownCard Page::placeCard(const Card& card, Reconciliation& pass)
{
    const ShownCard::Kind kind = card.footer ? ShownCard::Footer
        : !card.tabs.isEmpty()               ? ShownCard::Tabs
                                             : ShownCard::Ordinary;
    Items members;
    if (card.title)
        members.append(*card.title);
    for (const Block& block : card.blocks)
        members += block.items;
    members += card.tabs;
    ShownCard shown{kind, nullptr, {}};
    for (const Item& item : std::as_const(members))
        shown.keys.append(pass.keyOf(item));

    // The card view that held the first of these items, when it is of this kind.
    for (const QString& key : std::as_const(shown.keys)) {
        const int was = pass.cardOf.value(key, -1);
        if (was >= 0 && !pass.taken[was] && pass.oldCards[was].kind == kind) {
            pass.taken[was] = true;
            shown.view = pass.oldCards[was].view;
            shown.footer = pass.oldCards[was].footer;
            break;
        }
    }

    switch (kind) {
    case ShownCard::Footer: reconcileFooter(card, shown); break;
    case ShownCard::Tabs: reconcileTabs(card, shown, pass); break;
    case ShownCard::Ordinary: reconcileOrdinary(card, shown, pass); break;
    }
    return shown;
}

void Page::reconcileFooter(const Card& card, ShownCard& shown)
{
    if (!shown.view) {
        auto* footer = new TextRow(Style::Text::Footnote, Style::tertiary(palette()));
        footer->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        shown.view = footer;
        shown.footer = footer;
        ++m_viewsMade;
    }
    shown.footer->setItem(card.blocks.first().items.first(), false);
}

void Page::reconcileTabs(const Card& card, ShownCard& shown, Reconciliation& pass)
{
    auto* bar = shown.view ? static_cast<TabBar*>(shown.view) : new TabBar(palette());
    shown.view = bar;
    QList<TabButton*> tabs;
    for (qsizetype i = 0; i < card.tabs.size(); ++i) {
        ItemView* view = viewFor(pass, shown.keys[i], card.tabs[i], false, [this] { return tab(); });
        tabs.append(static_cast<TabButton*>(view));
        pass.focusOrder.append(view->focusTarget());
    }
    bar->arrange(tabs);
}

void Page::reconcileOrdinary(const Card& card, ShownCard& shown, Reconciliation& pass)
{
    auto* view = shown.view ? static_cast<CardView*>(shown.view) : new CardView(palette());
    shown.view = view;
    qsizetype next = card.title ? 1 : 0;
    // A control is heard with what its card says.
    const QString words = PageRules::cardWords(card);
    QList<CardView::BlockViews> blocks;
    for (const Block& block : card.blocks) {
        CardView::BlockViews arranged;
        arranged.buttons = block.items.size() > 1 || block.items.first().type == ItemType::button;
        for (const Item& item : block.items) {
            const bool first = PageRules::isFirstButton(item, card);
            const QString& key = shown.keys[next++];
            ItemView* itemView = arranged.buttons ? viewFor(pass, key, item, first, [this] { return button(); })
                                                  : viewFor(pass, key, item, first, [&] { return row(item); });
            if (!itemView)
                continue;  // a type drawn as nothing
            arranged.views.append(itemView->widget());
            if (QWidget* target = itemView->focusTarget()) {
                pass.focusOrder.append(target);
                if (item.type != ItemType::input && target->accessibleDescription() != words)
                    target->setAccessibleDescription(words);
            }
        }
        if (!arranged.views.isEmpty())
            blocks.append(arranged);
    }
    const QString firstType = card.blocks.isEmpty() ? QString() : card.blocks.first().items.first().type;
    view->arrange(card.title, firstType, blocks);
}

// The old view of this identity when it draws the same type (and is of the
// kind `make` makes); otherwise a new one.
template <typename Make>
ItemView* Page::viewFor(Reconciliation& pass, const QString& key, const Item& item, bool first, Make make)
{
    using Made = std::remove_pointer_t<decltype(make())>;
    ItemView* view = pass.old.take(key);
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

void Page::discardViews()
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
    const int shownWidth = width() > 0 ? width() : windowWidth;
    QLayout* layout = m_content->layout();
    const int measured = layout->hasHeightForWidth() ? layout->heightForWidth(shownWidth) : layout->sizeHint().height();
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
    const int height = PageRules::pageHeight(m_height, PageRules::heightLimit(visibleScreenHeight()));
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
        discardViews();
        reconcile();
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
    if (type == ItemType::text)
        return new TextRow(Style::Text::Body, Style::primary(pal));
    if (type == ItemType::muted)
        return new TextRow(Style::Text::Callout, Style::secondary(pal));
    if (type == ItemType::error)
        return new CalloutRow(Style::red(pal), Symbol::XmarkOctagon, QStringLiteral("Error"), pal);
    if (type == ItemType::warn)
        return new CalloutRow(Style::orange(pal), Symbol::ExclamationTriangle, QStringLiteral("Warning"), pal);
    if (type == ItemType::ok)
        return new OkRow(pal);
    if (type == ItemType::button)
        return button();
    if (type == ItemType::check) {
        auto* row = new SwitchRow(pal);
        connect(row, &SwitchRow::switched, &m_model, &Model::switched);
        return row;
    }
    if (type == ItemType::choice) {
        auto* row = new ChoiceRow(pal);
        connect(row, &ChoiceRow::chosen, &m_model, &Model::chose);
        return row;
    }
    if (type == ItemType::input) {
        auto* row = new InputRow([this](const QString& id) { return m_model.texts().value(id); }, pal);
        connect(row, &InputRow::edited, &m_model,
                [this](const Item& edited, const QString& text) { m_model.setText(edited.id, text); });
        connect(row, &InputRow::submitted, &m_model, &Model::submit);
        return row;
    }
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
