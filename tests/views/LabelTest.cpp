/*
 * Checks that Label gives the height a newly made QLabel gives, at widths that come back and after
 * each change that could make a remembered height wrong.
 */
#include "views/Label.h"

#include <gtest/gtest.h>

namespace {

// A plain label set up the same way: what the remembered heights must match.
int fresh(const Label& label, int width)
{
    QLabel plain(label.text());
    plain.setFont(label.font());
    plain.setWordWrap(label.wordWrap());
    return plain.heightForWidth(width);
}

}  // namespace

TEST(Label, HeightsFollowTextFontAndWrapping)
{
    Label label(QStringLiteral("short"));
    label.setWordWrap(true);
    const QString longer = QStringLiteral("a much longer text that wraps over several lines at these widths");
    QFont bigger = label.font();
    bigger.setPixelSize(30);

    // Each step builds on those before it: the font grows with the long text already set, and
    // wrapping returns after a state without it. The empty first step tests the label as it was
    // set up.
    const std::function<void()> changes[] = {
        [] {},
        [&] { label.setText(longer); },
        [&] { label.setFont(bigger); },
        [&] { label.setWordWrap(false); },
        [&] { label.setWordWrap(true); },
    };
    for (const auto& change : changes) {
        change();
        // 80 and 200 come back after other widths, so a height remembered for the wrong width
        // would show.
        for (int width : {80, 200, 80, 300, 120, 200, 80})
            EXPECT_EQ(label.heightForWidth(width), fresh(label, width))
                << qPrintable(label.text()) << " at " << width << ", font " << label.font().pixelSize();
    }
}
