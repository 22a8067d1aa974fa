/*
 * Derives the window's fonts and colours from the application font and a palette passed in on each
 * call. Nothing is cached here, so a changed palette takes effect only when a caller asks again.
 * The text shades go through primary and withOpacity, while the status colours pick a light or
 * dark variant through isDark.
 */
#include "Style.h"

#include <QApplication>
#include <QLabel>

namespace Style {

QFont font(Text style, QFont::Weight weight)
{
    // Starting from the application font keeps its family; only the size, in pixels, and the
    // weight are replaced.
    QFont font = QApplication::font();
    switch (style) {
    case Text::Body: font.setPixelSize(13); break;
    case Text::Callout: font.setPixelSize(12); break;
    case Text::Footnote: font.setPixelSize(10); break;
    case Text::Title: font.setPixelSize(15); break;
    case Text::Tab: font.setPixelSize(13); break;
    case Text::Header: font.setPixelSize(22); break;
    }
    font.setWeight(weight);
    return font;
}

bool isDark(const QPalette& palette)
{
    // Lightness runs from 0 to 255. The window colour of darkPalette, (30, 30, 32), gives 31 and
    // so counts as dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor withOpacity(QColor color, qreal opacity)
{
    // Scales the alpha the colour already has instead of replacing it: 0.5 at opacity 0.4 becomes
    // 0.2.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor accent(const QPalette& palette)
{
    return palette.color(QPalette::Highlight);
}
QColor controlBackground(const QPalette& palette)
{
    return palette.color(QPalette::Base);
}
QColor primary(const QPalette& palette, qreal opacity)
{
    return withOpacity(palette.color(QPalette::Text), opacity);
}
QColor secondary(const QPalette& palette)
{
    return primary(palette, 0.6);
}
QColor tertiary(const QPalette& palette)
{
    return primary(palette, 0.4);
}

// The system's status colours, a little brighter on dark backgrounds.
QColor green(const QPalette& palette)
{
    return isDark(palette) ? QColor(48, 209, 88) : QColor(40, 167, 69);
}
QColor orange(const QPalette& palette)
{
    return isDark(palette) ? QColor(255, 159, 10) : QColor(230, 126, 0);
}
QColor red(const QPalette& palette)
{
    return isDark(palette) ? QColor(255, 69, 58) : QColor(220, 38, 38);
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(30, 30, 32), base(44, 44, 46), text(235, 235, 240), button(58, 58, 60);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, withOpacity(text, 0.4));
    // These must follow the calls without a group, which set a role for every group and would
    // overwrite the faded text.
    p.setColor(QPalette::Disabled, QPalette::Text, withOpacity(text, 0.35));
    p.setColor(QPalette::Disabled, QPalette::WindowText, withOpacity(text, 0.35));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, withOpacity(text, 0.35));
    return p;
}

void styleLabel(QWidget* widget, Text style, const QColor& color, QFont::Weight weight)
{
    widget->setFont(font(style, weight));
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // Plain text shows markup characters in the string literally.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
}

bool showsFocus(const QWidget* control)
{
    // Qt sets this attribute on the window, not on the control.
    return control->hasFocus() && control->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

}  // namespace Style
