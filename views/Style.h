#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

// The window's look: system colours from the palette, the three status
// colours, and the text styles, sized in device-independent pixels.
namespace Style {

enum class Text { Body, Callout, Footnote, Title, Tab, Header };

QFont font(Text style, QFont::Weight weight = QFont::Normal);

QColor accent(const QPalette& palette);
QColor controlBackground(const QPalette& palette);
QColor primary(const QPalette& palette, qreal opacity = 1.0);
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor green(const QPalette& palette);
QColor orange(const QPalette& palette);
QColor red(const QPalette& palette);
QColor withOpacity(QColor color, qreal opacity);
bool isDark(const QPalette& palette);

// A palette for dark appearance, for the renderer and the tests.
QPalette darkPalette();

// Whether a control draws its focus ring: it has the focus and the focus
// last moved by the keyboard. The focus a window gives its first control
// on showing, or a click gives, is kept but not drawn.
bool showsFocus(const QWidget* control);

// A label with the given text style and colour that wraps and never elides.
void styleLabel(QWidget* label, Text style, const QColor& color, QFont::Weight weight = QFont::Normal);

}  // namespace Style
