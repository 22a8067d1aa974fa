#pragma once

#include "ItemView.h"
#include "Label.h"
#include "RoundedBox.h"
#include "Style.h"
#include "Symbol.h"

#include <QLineEdit>
#include <QWidget>

class Model;
class QComboBox;
class Switch;

// The rows an item stands in when it is alone in its block. Each keeps the
// version of its item on screen and shows a newer one in place.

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
// flipping it only asks the loader.
class SwitchRow : public QWidget, public ItemView {
    Q_OBJECT

public:
    SwitchRow(Model& model, const QPalette& palette, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override;

protected:
    void apply(const Item& before, bool fresh) override;

private:
    Label* m_text;
    Switch* m_switch;
};

// A label and a menu of the item's options; a pick is sent, and the menu
// shows what the page says until the next page arrives.
class ChoiceRow : public QWidget, public ItemView {
    Q_OBJECT

public:
    ChoiceRow(Model& model, const QPalette& palette, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override;

protected:
    void apply(const Item& before, bool fresh) override;

private:
    int selected() const;

    Label* m_text;
    QComboBox* m_menu;
};

// A text field whose content is the model's typed text for its id. Return
// presses the page's first enabled button.
class InputRow : public QLineEdit, public ItemView {
    Q_OBJECT

public:
    InputRow(Model& model, const QPalette& palette, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    QWidget* focusTarget() override { return this; }

protected:
    void apply(const Item& before, bool fresh) override;

private:
    Model& m_model;
};
