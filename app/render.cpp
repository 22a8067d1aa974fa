// orvik-render: draws a page with the real window content into a PNG.
//
//   orvik-render [--scale N] [--dark] [--output FILE] [PAGE-LINES-FILE]
//
// Reads page lines (the loader's wire format) from the file or standard
// input and renders the last complete page. A developer tool: it lets
// tests, reviewers and the README see what a person sees, offscreen.

#include "model/Model.h"
#include "views/Page.h"
#include "views/Style.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The model makes its install folder on creation; keep it out of the user's.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());

    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders Orvik page lines into a PNG."));
    parser.addHelpOption();
    const QCommandLineOption scale({"s", "scale"}, "Device pixels per point.", "N", "2");
    const QCommandLineOption dark("dark", "Dark appearance.");
    const QCommandLineOption output({"o", "output"}, "PNG file to write.", "FILE", "page.png");
    const QCommandLineOption window("window", "Cut the page at the screen's height limit, as the window does.");
    parser.addOptions({scale, dark, output, window});
    parser.addPositionalArgument("page", "File of page lines; standard input when absent.");
    parser.process(app);

    QFile input;
    const QStringList files = parser.positionalArguments();
    const bool opened = files.isEmpty() ? input.open(stdin, QIODevice::ReadOnly)
                                        : (input.setFileName(files.first()), input.open(QIODevice::ReadOnly));
    if (!opened) {
        std::fprintf(stderr, "orvik-render: cannot read %s\n", qPrintable(files.value(0, "standard input")));
        return 1;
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
    model.show(false, {});
    model.readOutput(input.readAll());

    Page page(model);
    page.setFixedWidth(560);
    page.show();
    QApplication::processEvents();
    if (!parser.isSet(window))
        page.setFixedHeight(Page::pageHeight(page.measuredHeight(), page.measuredHeight()));
    QApplication::processEvents();

    QImage image((QSizeF(page.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    page.render(&image);
    if (!image.save(parser.value(output), "PNG")) {
        std::fprintf(stderr, "orvik-render: cannot write %s\n", qPrintable(parser.value(output)));
        return 1;
    }
    return 0;
}
