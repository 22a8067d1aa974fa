#pragma once

#include "Card.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

class Announcer;
class ItemView;
class Model;
class PushButton;
class QScrollArea;
class QVBoxLayout;
class TabButton;
class TextRow;

// The window's whole content: the header, then the model's items grouped
// into cards. It follows the model and sizes itself to its content up to
// the screen's limit, scrolling beyond it.
//
// A new page updates the views in place: cards, blocks and controls are
// kept by their identity, so that what the user is doing (a press held, the
// focus, an open menu, typing, the scroll position) survives an update of
// anything else.
class Page : public QWidget {
    Q_OBJECT

public:
    // The window's one width, in points.
    static constexpr int windowWidth = 560;

    explicit Page(Model& model, QWidget* parent = nullptr);
    ~Page() override;

    // The last measured content height; 300 until the first measurement.
    int measuredHeight() const { return m_height; }
    // How many times a changed page has been put on screen: a page equal to
    // the one shown changes nothing.
    int builds() const { return m_builds; }
    // How many item views have been made in all: an update that keeps every
    // item makes none.
    int viewsMade() const { return m_viewsMade; }
    // What a listener hears of the page's changes.
    const Announcer& announcer() const { return *m_announcer; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // A card on screen and the identities of the items it holds.
    struct ShownCard {
        enum Kind { Ordinary, Tabs, Footer } kind;
        QWidget* view;
        QStringList keys;
        ItemView* footer = nullptr;
    };
    struct Reconciliation;
    // Where the keyboard was before a reconciliation.
    struct FocusPlace {
        QString key;           // the identity of the focused control, or of the line it waits on
        bool leaving = false;  // the new page disables or removes what had it
        QStringList cardKeys;  // the identities of that card before
        int cursor = 0;        // where a text field's typing was
        int selectionStart = -1;
        int selectionLength = 0;
    };

    // Follows the model once control is back in the event loop.
    void followModelSoon();
    // Reconciles when the model's items differ from the ones on screen.
    void followModel();
    // Brings the views in line with the model's items, keeping every view
    // whose item is still on the page.
    void reconcile();
    ShownCard placeCard(const Card& card, Reconciliation& pass);
    void reconcileFooter(const Card& card, ShownCard& shown);
    void reconcileTabs(const Card& card, ShownCard& shown, Reconciliation& pass);
    void reconcileOrdinary(const Card& card, ShownCard& shown, Reconciliation& pass);
    template <typename Make>
    ItemView* viewFor(Reconciliation& pass, const QString& key, const Item& item, bool first, Make make);
    // Drops every view, so that the next reconciliation makes them afresh.
    void discardViews();
    void measure();
    void orderFocus(const QList<QWidget*>& order);
    // The focus across a reconciliation (PageFocus.cpp).
    FocusPlace letGoOfLeavingFocus();
    void placeFocus(const FocusPlace& place);
    void placeLeftFocus(const FocusPlace& place);
    void followParkedFocus();
    void park(const QString& control, QWidget* line);
    QWidget* focusTargetOf(const QString& key) const;
    QWidget* lineOf(const QString& key) const;
    int cardHolding(const QStringList& keys) const;

    ItemView* row(const Item& item);
    PushButton* button();
    TabButton* tab();
    QWidget* header();

    Model& m_model;
    QScrollArea* m_scroll;
    QWidget* m_content;
    QVBoxLayout* m_stack;
    QList<ShownCard> m_cards;
    QHash<QString, ItemView*> m_views;  // controls and rows by identity, over the whole page
    QList<QWidget*> m_focusOrder;
    Announcer* m_announcer;
    // The focused control was disabled and its card had no other to take
    // the focus: it waits on a line of the card (`m_parkedOn`) until that
    // control is enabled again or gone.
    QString m_parkedFrom;
    QPointer<QWidget> m_parkedOn;
    Items m_shown;
    bool m_built = false;
    bool m_refreshPending = false;
    bool m_pageMeasured = false;  // a page with items has set the height
    bool m_heightHeld = false;    // emptied for a starting loader, the height kept
    int m_height = 300;
    int m_builds = 0;
    int m_viewsMade = 0;
};
