/*
 * Caches a label's height per width until its text, word wrap, font or style changes.
 */
#include "Label.h"

#include <QEvent>

Label::Label(const QString& text, QWidget* parent) : QLabel(text, parent)
{
}

int Label::heightForWidth(int width) const
{
    // QLabel::setText() isn't virtual, so a new text is noticed here, at the next measurement.
    if (text() != m_measured || wordWrap() != m_measuredWrap) {
        m_heights.clear();
        m_measured = text();
        m_measuredWrap = wordWrap();
    }
    for (const auto& [known, height] : m_heights)
        if (known == width)
            return height;
    const int height = QLabel::heightForWidth(width);
    if (m_heights.size() < kept) {
        m_heights.append({width, height});
    } else {
        // With four widths held, new ones overwrite the slots in turn, 0 to 3 and round again.
        m_heights[m_next] = {width, height};
        m_next = (m_next + 1) % kept;
    }
    return height;
}

void Label::changeEvent(QEvent* event)
{
    // A new font or style measures differently.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        m_heights.clear();
    QLabel::changeEvent(event);
}
