#pragma once

#include <QLabel>
#include <QVarLengthArray>

#include <utility>

// A label that remembers the heights it has been measured at. While a page
// settles its layouts ask every wrapping label for its height many times, at
// a few widths; a selectable text answers each question with a whole text
// layout, so the answer for each width is kept while the text stays the same.
class Label : public QLabel {
public:
    explicit Label(const QString& text, QWidget* parent = nullptr);

    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    static constexpr int kept = 4;

    mutable QString m_measured;
    mutable bool m_measuredWrap = false;
    mutable QVarLengthArray<std::pair<int, int>, kept> m_heights;  // width, height
    mutable int m_next = 0;
};
