#pragma once

#include "ItemView.h"
#include "Label.h"
#include "RoundedBox.h"
#include "Style.h"
#include "Symbol.h"

#include <QLineEdit>
#include <QWidget>

#include <functional>

class QComboBox;
class Switch;

// The rows an item stands in when it is alone in its block. Each keeps the
// version of its item on screen and shows a newer one in place; what the
// user does with a control is reported through a signal, naming the item
// on screen.

// Text, muted and footer lines: wrapping text, always at its full height.
class TextRow : public Label, public ItemView {
    Q_OBJECT

public:
    TextRow(Style::Text style, const QColor& color, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }

protected:
    void apply(const Item& before, bool fresh) override;
};

// Error and warning lines: a symbol and the text on a tinted box.
class CalloutRow : public RoundedBox, public ItemView {
    Q_OBJECT

public:
    CalloutRow(const QColor& color, Symbol::Kind symbol, const QString& kind, const QPalette& palette,
               QWidget* parent = nullptr);
    QWidget* widget() override { return this; }

protected:
    void apply(const Item& before, bool fresh) override;

private:
    Label* m_text;
};

// A confirmation: a check mark and the text on a green capsule, as wide as
// its content, at the card's leading edge.
class OkRow : public QWidget, public ItemView {
    Q_OBJECT

public:
    explicit OkRow(const QPalette& palette, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }

protected:
    void apply(const Item& before, bool fresh) override;

private:
    Label* m_text;
};

// A switch labelled with the item's text. It stands where the page says;
// flipping it only asks for the other position.
class SwitchRow : public QWidget, public ItemView {
    Q_OBJECT

public:
    explicit SwitchRow(const QPalette& palette, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override;

signals:
    void switched(const Item& item, bool on);

protected:
    void apply(const Item& before, bool fresh) override;

private:
    Label* m_text;
    Switch* m_switch;
};

// A label and a menu of the item's options; a pick is reported, and the
// menu shows what the page says until the next page arrives.
class ChoiceRow : public QWidget, public ItemView {
    Q_OBJECT

public:
    explicit ChoiceRow(const QPalette& palette, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override;

signals:
    void chosen(const Item& item, int index);

protected:
    void apply(const Item& before, bool fresh) override;

private:
    int selected() const;

    Label* m_text;
    QComboBox* m_menu;
};

// A text field. It starts with the text typed for its id so far, which
// `typed` tells; each edit and Return are reported.
class InputRow : public QLineEdit, public ItemView {
    Q_OBJECT

public:
    using TypedText = std::function<QString(const QString& id)>;

    InputRow(TypedText typed, const QPalette& palette, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override { return this; }

signals:
    void edited(const Item& item, const QString& text);
    void submitted();

protected:
    void apply(const Item& before, bool fresh) override;

private:
    TypedText m_typed;
};
