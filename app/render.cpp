// orvik-render: draws a page with the real window content into a PNG.
//
//   orvik-render [--scale N] [--dark] [--window] [--output FILE] [--geometry]
//                [PAGE-LINES-FILE | --setup PARTS [--status TEXT] [--error TEXT]]
//
// Reads page lines (the loader's wire format) from the file or standard
// input and renders the last complete page; or renders the host's own setup
// page with the parts named installed. --geometry also prints where each
// item's control lies in the page, in points, one "id x y width height" per
// line, so that a test can press it as a person would. A developer tool: it
// lets tests, reviewers and the README see what a person sees, offscreen.

#include "app/Offscreen.h"
#include "model/BuildSettings.h"
#include "model/Model.h"
#include "setup/SetupPage.h"
#include "views/Page.h"
#include "views/PageRules.h"
#include "views/Style.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <optional>

namespace {

// The setup page's state from a comma-separated list of the parts present
// ("python", "libs", "mumu", "busy"; "none" for nothing); nullopt for a
// word it does not know.
std::optional<SetupState> setupState(const QString& parts, const QString& status, const QString& error)
{
    SetupState state;
    state.status = status;
    state.error = error;
    for (const QString& part : parts.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString word = part.trimmed();
        if (word == QLatin1String("python"))
            state.python = true;
        else if (word == QLatin1String("libs"))
            state.libs = true;
        else if (word == QLatin1String("mumu"))
            state.mumu = true;
        else if (word == QLatin1String("busy"))
            state.busy = true;
        else if (word != QLatin1String("none"))
            return std::nullopt;
    }
    return state;
}

// One line per shown item that has a control of its own: "id x y width height".
void printGeometry(const QWidget& page, const Items& items)
{
    for (const Item& item : items) {
        const QWidget* view = page.findChild<QWidget*>(item.id);
        if (!view || !view->isVisible())
            continue;
        const QPoint at = view->mapTo(&page, QPoint(0, 0));
        std::printf("%s %d %d %d %d\n", qPrintable(item.id), at.x(), at.y(), view->width(), view->height());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const Offscreen offscreen;

    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders Orvik page lines into a PNG."));
    parser.addHelpOption();
    const QCommandLineOption scale({"s", "scale"}, "Device pixels per point.", "N", "2");
    const QCommandLineOption dark("dark", "Dark appearance.");
    const QCommandLineOption output({"o", "output"}, "PNG file to write.", "FILE", "page.png");
    const QCommandLineOption window("window", "Cut the page at the screen's height limit, as the window does.");
    const QCommandLineOption setup("setup",
                                   "Render the setup page with these parts present: none, or a comma "
                                   "list of python, libs, mumu, busy.",
                                   "PARTS");
    const QCommandLineOption status("status", "The setup page's status line.", "TEXT");
    const QCommandLineOption error("error", "The setup page's error line.", "TEXT");
    const QCommandLineOption geometry("geometry", "Print each control's place in the page: id x y width height.");
    parser.addOptions({scale, dark, output, window, setup, status, error, geometry});
    parser.addPositionalArgument("page", "File of page lines; standard input when absent.");
    parser.process(app);

    std::optional<SetupState> state;
    QFile input;
    if (parser.isSet(setup)) {
        state = setupState(parser.value(setup), parser.value(status), parser.value(error));
        if (!state) {
            std::fprintf(stderr, "orvik-render: --setup takes none or a list of python, libs, mumu, busy\n");
            return 1;
        }
    } else {
        const QStringList files = parser.positionalArguments();
        const bool opened = files.isEmpty() ? input.open(stdin, QIODevice::ReadOnly)
                                            : (input.setFileName(files.first()), input.open(QIODevice::ReadOnly));
        if (!opened) {
            std::fprintf(stderr, "orvik-render: cannot read %s\n", qPrintable(files.value(0, "standard input")));
            return 1;
        }
    }
    bool scaleOk = false;
    const qreal ratio = parser.value(scale).toDouble(&scaleOk);
    if (!scaleOk || ratio <= 0 || ratio > 8) {
        std::fprintf(stderr, "orvik-render: the scale must be a number above 0 and at most 8\n");
        return 1;
    }
    if (parser.isSet(dark))
        QApplication::setPalette(Style::darkPalette());

    Model model;
    if (state) {
        model.show(true, setupPage(*state, bakedSetupNames()));
    } else {
        model.show(false, {});
        model.readOutput(input.readAll());
    }

    Page page(model);
    page.setFixedWidth(Page::windowWidth);
    page.show();
    QApplication::processEvents();
    if (!parser.isSet(window))
        page.setFixedHeight(PageRules::pageHeight(page.measuredHeight(), page.measuredHeight()));
    QApplication::processEvents();

    QImage image((QSizeF(page.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    page.render(&image);
    if (!image.save(parser.value(output), "PNG")) {
        std::fprintf(stderr, "orvik-render: cannot write %s\n", qPrintable(parser.value(output)));
        return 1;
    }
    if (parser.isSet(geometry))
        printGeometry(page, model.items());
    return 0;
}
