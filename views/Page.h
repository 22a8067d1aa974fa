#pragma once

#include "Card.h"
#include "Symbol.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class Model;
class QScrollArea;
class QVBoxLayout;

// The window's whole content: the header, then the model's items grouped
// into cards. It follows the model, keeps no state of its own beyond the
// last measured height, and sizes itself to its content up to the screen's
// limit, scrolling beyond it.
class Page : public QWidget {
    Q_OBJECT

public:
    explicit Page(Model& model, QWidget* parent = nullptr);

    // The pure rules.
    static QList<Card> cards(const Items& items);
    static bool isFirstButton(const Item& item, const Card& card);
    static int heightLimit(std::optional<int> visibleHeight);
    static int pageHeight(int measured, int limit);
    static int choiceIndex(const QString& value);

    // The last measured content height; 300 until the first measurement.
    int measuredHeight() const { return m_height; }
    // How many times the cards have been built: a page equal to the one
    // shown builds nothing.
    int builds() const { return m_builds; }

    // The views of one card, block and item.
    QWidget* cardView(const Card& card);
    QWidget* tabBar(const Items& tabs);
    QWidget* footerView(const Card& card);
    QWidget* row(const Item& item, bool first);
    QWidget* button(const Item& item, bool first);
    QWidget* callout(const Item& item, const QColor& color, Symbol::Kind symbol);

signals:
    void heightChanged(int height);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void scheduleRefresh();
    void refresh();
    void build();
    void measure();
    void restoreTyping(const QString& id, int cursor, int selectionStart, int selectionLength);
    QWidget* header();
    QWidget* okPill(const Item& item);
    QWidget* switchRow(const Item& item);
    QWidget* choiceRow(const Item& item);
    QWidget* inputRow(const Item& item);
    void pressFirstButton();

    Model& m_model;
    QScrollArea* m_scroll;
    QWidget* m_content;
    QVBoxLayout* m_stack;
    QList<QPointer<QWidget>> m_cardViews;
    Items m_shown;
    bool m_built = false;
    bool m_refreshPending = false;
    int m_height = 300;
    int m_builds = 0;
};
