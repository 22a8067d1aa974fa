// Drawing a page at the page reader's bounds: as many items as a page may
// hold and as many bytes, in three shapes (all text, all menus of the most
// options, half of each), each read by the real Model and drawn by the real
// window, from an empty page to the painted page. The worst shape is judged
// against 100 ms; a real 30-item page, drawn the same way, is printed beside it.

#include "app/Offscreen.h"
#include "app/Window.h"
#include "bench/BestOf.h"
#include "model/Model.h"
#include "protocol/WindowProtocol.h"
#include "views/Page.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

using namespace WindowProtocol;

constexpr int rounds = 10;
constexpr double limitMs = 100;

QByteArray itemLine(const QByteArray& type, int n, const QByteArray& text, const QByteArray& options = {})
{
    return "item\t" + type + "\ti" + QByteArray::number(n) + "\t1\t0\t" + text + '\t' + options + '\n';
}

// A page of `maxPageItems` items and `maxPageBytes` bytes: `menuShare` of the
// bytes (at most) in menus of `maxItemOptions` one-letter options, the rest
// shared by texts of words, which wrap.
QByteArray pageAtTheBounds(double menuShare)
{
    const QByteArray options = QByteArray("o|").repeated(maxItemOptions - 1) + 'o';
    const qsizetype menuBytes = itemLine("choice", maxPageItems, "Menu", options).size() - 1;
    const qsizetype textHead = itemLine("text", maxPageItems, "").size() - 1;
    // As many menus as leave every text at least a letter.
    const qsizetype most = (maxPageBytes - maxPageItems * (textHead + 1)) / (menuBytes - textHead - 1);
    const int menus = int(std::min<qsizetype>(most, qsizetype(maxPageBytes * menuShare / menuBytes)));
    const int texts = maxPageItems - menus;
    const qsizetype each = (maxPageBytes - menus * menuBytes) / texts - textHead;
    const QByteArray text = QByteArray("word ").repeated(each / 5 + 1).left(each);
    QByteArray page = "view\tOrvik\n";
    qsizetype bytes = 0;
    for (int n = 0; n < maxPageItems; ++n) {
        const QByteArray line =
            n < menus ? itemLine("choice", n, "Menu", options) : itemLine(n % 10 ? "text" : "head", n, text);
        bytes += line.size() - 1;
        page += line;
    }
    std::printf("  %d menus, %d texts of %lld bytes, %lld bytes in all\n", menus, texts, static_cast<long long>(each),
                static_cast<long long>(bytes));
    return bytes > maxPageBytes ? QByteArray() : page + "end\n";
}

// A real page's size: three cards of ten items.
QByteArray realPage()
{
    QByteArray page = "view\tOrvik\n";
    for (int n = 0; n < 30; ++n)
        page += n % 10 == 0 ? itemLine("head", n, "Status")
            : n % 10 == 5   ? itemLine("choice", n, "Device", "Phone|Tablet|Desktop")
            : n % 10 == 9   ? itemLine("button", n, "Start run")
                            : itemLine("text", n, "Run " + QByteArray::number(n) + " finished in 12 minutes");
    return page + "end\n";
}

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// From an empty page to `lines` built and painted, in seconds; -1 when the
// page was not shown.
double drawSeconds(const QByteArray& lines)
{
    Model model;
    model.show(false, {});
    Window window(model);
    window.show();
    settle(50);  // its first appearance shows the setup page
    return bestSeconds(rounds, [&](int) {
        model.show(false, {});
        model.readOutput("view\tOrvik\nend\n");
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        window.repaint();
        QElapsedTimer clock;
        clock.start();
        const int builds = window.page()->builds();
        model.readOutput(lines);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        window.repaint();
        return !model.items().isEmpty() && window.page()->builds() > builds;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    const Offscreen offscreen;
    QApplication app(argc, argv);

    const double real = drawSeconds(realPage()) * 1e3;
    struct Shape {
        const char* name;
        double menuShare;
    } shapes[] = {{"all text", 0}, {"all menus", 1}, {"half menus", 0.5}};
    double worst = 0;
    bool drawn = real >= 0;
    for (const Shape& shape : shapes) {
        const QByteArray page = pageAtTheBounds(shape.menuShare);
        const double ms = page.isEmpty() ? -1 : drawSeconds(page) * 1e3;
        std::printf("page at the bounds, %s: %lld bytes, drawn in %.1f ms\n", shape.name,
                    static_cast<long long>(page.size()), ms);
        drawn = drawn && ms >= 0;
        worst = std::max(worst, ms);
    }
    std::printf("a real page of 30 items: drawn in %.1f ms\n", real);
    const double judged = drawn ? worst : 1e6;
    result("page at the reader's bounds drawn", judged, limitMs, "ms", judged / limitMs, "\"<= 1.0\"");
    return drawn ? 0 : 1;
}
