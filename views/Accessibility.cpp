#include "Accessibility.h"

#include "Switch.h"
#include "TabButton.h"

#include <QAbstractButton>
#include <QAccessibleWidget>

namespace {

// A control or line read as one thing: its inner labels are not read again.
class Leaf : public QAccessibleWidget {
public:
    Leaf(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) { }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

// A push button or a tab: named by its label, pressed by its action.
class Button : public Leaf {
public:
    Button(QWidget* widget, QAccessible::Role role) : Leaf(widget, role) { }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return button()->text();
        return Leaf::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = Leaf::state();
        state.pressed = button()->isDown();
        if (auto* tab = qobject_cast<TabButton*>(button())) {
            state.selectable = true;
            state.selected = tab->selected();
            state.checkable = true;
            state.checked = tab->selected();
        }
        if (auto* toggle = qobject_cast<Switch*>(button())) {
            state.checkable = true;
            state.checked = toggle->on();
        }
        return state;
    }

    QStringList actionNames() const override
    {
        QStringList names;
        if (widget()->isEnabled()) {
            if (qobject_cast<Switch*>(button()))
                names << toggleAction();
            names << pressAction();
        }
        return names + Leaf::actionNames();
    }

    void doAction(const QString& name) override
    {
        // A press sends what a click sends; the switch and the tabs show the
        // new state only when the next page says so.
        if (widget()->isEnabled() && (name == pressAction() || name == toggleAction()))
            button()->click();
        else
            Leaf::doAction(name);
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// What each of the page's own widgets is to assistive technology: a button
// (its text, its state and a press), a leaf that only reads out, or a
// group of other controls.
enum class Kind { button, leaf, group };
struct Reading {
    const char* className;
    Kind kind;
    QAccessible::Role role;
};
// clang-format off
constexpr Reading readings[] = {
    {"PushButton", Kind::button, QAccessible::Button},
    {"Switch",     Kind::button, QAccessible::CheckBox},
    {"TabButton",  Kind::button, QAccessible::PageTab},
    {"TabBar",     Kind::group,  QAccessible::PageTabList},
    {"CalloutRow", Kind::leaf,   QAccessible::AlertMessage},
    {"OkRow",      Kind::leaf,   QAccessible::StaticText},
    {"Notice",     Kind::leaf,   QAccessible::Notification},
    {"CardView",   Kind::group,  QAccessible::Grouping},
};
// clang-format on

QAccessibleInterface* factory(const QString& className, QObject* object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    for (const Reading& reading : readings) {
        if (className != QLatin1String(reading.className))
            continue;
        switch (reading.kind) {
        case Kind::button: return new Button(widget, reading.role);
        case Kind::leaf: return new Leaf(widget, reading.role);
        case Kind::group: return new QAccessibleWidget(widget, reading.role);
        }
    }
    return nullptr;
}

}  // namespace

void Accessibility::install()
{
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}
