// Page throughput of the host: a loader process streams 1,000 distinct pages
// of 30 items through the real pipe into the real Model, with the window and
// its page on screen, while a 10 ms timer watches the event loop for stalls.
// Then the same page 1,000 times, which must build and paint nothing. Then
// the cost per page of reading and grouping (the protocol reader, the model
// update and the card grouping) against a plain line split of the same
// bytes, and the cost per page with drawing when every page is drawn. Last,
// a live page where one row changes: the cost of an update in place against
// a full build of the same page, and how often the window changed its size
// while the content kept its height.

#include "app/Offscreen.h"
#include "app/Window.h"
#include "bench/BestOf.h"
#include "model/Model.h"
#include "views/Page.h"
#include "views/PageRules.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr int pageCount = 1000;
constexpr int stallLimitMs = 50;
constexpr int chunkSize = 4096;
constexpr int rounds = 5;
constexpr int streamRounds = 5;
constexpr int drawnPages = 300;

QString counterText(int n)
{
    return QStringLiteral("Page %1 of %2").arg(n).arg(pageCount);
}

// One page as the loader writes it: tabs, three cards with heads, texts, a
// button row, a check, a choice, an input, a warning and the footer.
QByteArray pageLines(int n)
{
    QByteArray out = "view\tOrvik\n";
    const auto item = [&](const char* type, const char* id, bool enabled, const QByteArray& value,
                          const QByteArray& text, const QByteArray& options = {}) {
        out += "item\t" + QByteArray(type) + '\t' + id + '\t' + (enabled ? "1" : "0") + '\t' + value + '\t' + text
            + '\t' + options + '\n';
    };
    const QByteArray number = QByteArray::number(n);
    item("button", "tab:home", false, "", "Home");
    item("button", "tab:devices", true, "", "Devices");
    item("button", "tab:settings", true, "", "Settings");
    item("head", "status", true, "", "Status");
    item("text", "counter", true, "", counterText(n).toUtf8());
    item("muted", "checked", true, "", "Last checked a moment ago");
    item("ok", "emulator", true, "", "Emulator connected");
    item("text", "stage", true, "",
         "Run in progress: stage " + QByteArray::number(n % 7 + 1) + " of 7\\nNext: rewards");
    item("button", "start", true, "", "Start run");
    item("button", "stop", n % 2 == 0, "", "Stop");
    item("button", "logs", true, "", "Logs");
    item("gap", "g1", true, "", "");
    item("head", "options", true, "", "Options");
    item("check", "alerts", true, n % 2 ? "1" : "0", "Alerts when a run ends");
    item("choice", "device", true, QByteArray::number(n % 3), "Device", "Phone|Tablet|Desktop");
    item("input", "account", true, "", "Account name");
    item("muted", "hint", true, "", "The account is used for the next run only.");
    item("button", "save", true, "", "Update settings");
    item("gap", "g2", true, "", "");
    item("head", "recent", true, "", "Recent runs");
    for (int k = 1; k <= 6; ++k)
        item("text", QByteArray("run" + QByteArray::number(k)).constData(), true, "",
             "Run " + QByteArray::number(n * 6 + k) + " finished in " + QByteArray::number(10 + (n + k) % 9)
                 + " minutes");
    item("warn", "battery", true, "", "The emulator runs on battery: " + number + " minutes left");
    item("muted", "more", true, "", "Older runs are kept for a week.");
    item("button", "history", true, "", "Show all runs");
    item("muted", "official", true, "", "Orvik 0.1 \xc2\xb7 build " + number);
    out += "end\n";
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool showsText(const QWidget& root, const QString& text)
{
    const auto labels = root.findChildren<QLabel*>();
    return std::any_of(labels.cbegin(), labels.cend(),
                       [&](const QLabel* label) { return label->isVisible() && label->text() == text; });
}

// The counter text of the page in the model, before the page draws it.
QString shownCounter(const Model& model)
{
    for (const Item& item : model.items())
        if (item.id == QLatin1String("counter"))
            return item.text;
    return {};
}

// Counts paint events anywhere in the application.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop until `done` holds (checked every 10 ms) or the time
// is up, and keeps the longest gap between the timer's ticks.
struct Watch {
    double longestGapMs = 0;
    int ticks = 0;

    bool run(const std::function<bool()>& done, int limitMs)
    {
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        bool met = false;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longestGapMs = std::max(longestGapMs, (now - last) / 1e6);
            last = now;
            ++ticks;
            if (done()) {
                met = true;
                loop.quit();
            }
        });
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        tick.start();
        loop.exec();
        return met;
    }
};

// Waits `ms` with the event loop running.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

QList<QByteArray> chunks(const QByteArray& bytes, int size)
{
    QList<QByteArray> out;
    for (qsizetype at = 0; at < bytes.size(); at += size)
        out.append(bytes.mid(at, size));
    return out;
}

// Counts the resizes of one widget.
class ResizeCounter : public QObject {
public:
    int resizes = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            ++resizes;
        return QObject::eventFilter(watched, event);
    }
};

// Everything the event loop has to do now: posted events, deferred layouts
// and zero timers, then one paint.
void finish(QWidget& window)
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    window.repaint();
}

}  // namespace

int main(int argc, char** argv)
{
    const Offscreen offscreen;
    QApplication app(argc, argv);
    PaintCounter painted;
    app.installEventFilter(&painted);

    // The pages: a first one the loader shows at once, the stream, and the
    // stream's last page over and over.
    QByteArray stream;
    for (int n = 1; n <= pageCount; ++n)
        stream += pageLines(n);
    QByteArray repeat;
    for (int n = 0; n < pageCount; ++n)
        repeat += pageLines(pageCount);
    const QByteArray ready = "view\tOrvik\nitem\thead\th\t1\t\tReady\nend\n";
    const QString readyFile = offscreen.dataFile("ready.txt"), streamFile = offscreen.dataFile("stream.txt"),
                  repeatFile = offscreen.dataFile("repeat.txt");
    if (!writeFile(readyFile, ready) || !writeFile(streamFile, stream) || !writeFile(repeatFile, repeat)) {
        std::fprintf(stderr, "bench_page: cannot write the page files\n");
        return 1;
    }

    Model model;
    Window window(model);
    window.show();
    settle(50);  // the first appearance shows the setup page: nothing is installed

    // The runtime's interpreter is the stand-in loader.
    QDir().mkpath(QFileInfo(model.python()).path());
    {
        QFile interpreter(model.python());
        interpreter.open(QIODevice::WriteOnly | QIODevice::Truncate);
        interpreter.write(QStringLiteral("#!/bin/sh\nexec " ORVIK_PYTHON " -I " ORVIK_SOURCE_DIR
                                         "/bench/host/page_loader.py '%1' 'stream=%2' 'repeat=%3' \"$@\"\n")
                              .arg(readyFile, streamFile, repeatFile)
                              .toUtf8());
        interpreter.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    model.start();
    auto* child = model.findChild<QProcess*>();
    if (!model.running() || !child) {
        std::fprintf(stderr, "bench_page: the stand-in loader did not start\n");
        return 1;
    }
    int reads = 0;
    QObject::connect(child, &QProcess::readyReadStandardOutput, [&] { ++reads; });
    Page& page = *window.page();
    if (!Watch().run([&] { return showsText(window, QStringLiteral("Ready")); }, 20000)) {
        std::fprintf(stderr, "bench_page: the loader's first page did not appear\n");
        return 1;
    }

    // How many writes the loader has finished: everything it wrote is then
    // in the pipe, at most one pipe's worth away from the model.
    const QString written = model.root() + QStringLiteral("/written");
    const auto writes = [&] { return int(QFileInfo(written).size() / qsizetype(sizeof "stream")); };

    // 1. The stream, watched for stalls, until its last page is on screen;
    // several times, since others share the machine.
    const QString last = counterText(pageCount);
    QList<double> stalls, streamTimes;
    QList<int> streamBuilds, streamReads;
    bool lastShown = true;
    for (int round = 0; round < streamRounds && lastShown; ++round) {
        const int buildsBefore = page.builds();
        reads = 0;
        Watch streaming;
        QElapsedTimer clock;
        clock.start();
        model.send({QStringLiteral("click"), QStringLiteral("stream")});
        lastShown = streaming.run(
            [&] { return writes() > round && shownCounter(model) == last && showsText(window, last); }, 30000);
        streamTimes.append(clock.nsecsElapsed() / 1e9);
        stalls.append(streaming.longestGapMs);
        streamBuilds.append(page.builds() - buildsBefore);
        streamReads.append(reads);
        settle(50);
    }

    // 2. The last page again and again.
    settle(100);
    const int buildsBeforeRepeat = page.builds();
    const int paintsBeforeRepeat = painted.paints;
    reads = 0;
    model.send({QStringLiteral("click"), QStringLiteral("repeat")});
    const bool repeatEnded = Watch().run([&] { return writes() > streamRounds; }, 30000);
    settle(200);
    const int repeatBuilds = page.builds() - buildsBeforeRepeat;
    const int repeatPaints = painted.paints - paintsBeforeRepeat;
    const int repeatReads = reads;
    const bool stillLast = showsText(window, last);
    model.quit();

    // 3. Reading and grouping alone, in pipe-sized reads, against a line split.
    const QList<QByteArray> pieces = chunks(stream, chunkSize);
    qsizetype grouped = 0;
    int published = 0;
    const double readSeconds = bestSeconds(rounds, [&](int) {
        Model reader;
        reader.show(false, {});
        QObject::connect(&reader, &Model::changed, [&] {
            ++published;
            grouped += PageRules::cards(reader.items()).size();
        });
        for (const QByteArray& piece : pieces)
            reader.readOutput(piece);
        return true;
    });
    published /= rounds;
    qsizetype splitBytes = 0;
    const double splitSeconds = bestSeconds(rounds, [&](int) {
        QByteArray buffer;
        for (const QByteArray& piece : pieces) {
            buffer.append(piece);
            const qsizetype end = buffer.lastIndexOf('\n');
            if (end < 0)
                continue;
            for (const QByteArray& line : buffer.left(end).split('\n'))
                splitBytes += line.size();
            buffer.remove(0, end + 1);
        }
        return true;
    });

    // 4. Every page drawn: one page per read, each built and painted before the next.
    Model drawer;
    drawer.show(false, {});
    Window drawn(drawer);
    drawn.show();
    settle(50);
    drawer.show(false, {});
    settle(20);
    const int paintsBeforeDrawn = painted.paints;
    QElapsedTimer drawClock;
    drawClock.start();
    for (int n = 1; n <= drawnPages; ++n) {
        const QString counter = counterText(n);
        drawer.readOutput(pageLines(n));
        while (!showsText(drawn, counter))
            QCoreApplication::processEvents();
        drawn.repaint();
    }
    const double drawSeconds = drawClock.nsecsElapsed() / 1e9;
    const int drawnPaints = painted.paints - paintsBeforeDrawn;
    const bool drawnLast = showsText(drawn, counterText(drawnPages));

    // 5. One row of a 30-item page changing, updated in place, against the
    // same page built afresh; the window watched for any change of size.
    const QByteArray live = pageLines(1);
    const auto liveLines = [&](int n) {
        return QByteArray(live).replace(counterText(1).toUtf8(), counterText(n).toUtf8());
    };
    Model updater;
    updater.show(false, {});
    Window updated(updater);
    updated.show();
    settle(50);  // its first appearance shows the setup page, which loader pages wait behind
    updater.show(false, {});
    updater.readOutput(liveLines(2));
    finish(updated);
    ResizeCounter resized;
    updated.installEventFilter(&resized);
    constexpr int updates = 200, freshBuilds = 50;
    const int viewsBefore = updated.page()->viewsMade();
    QElapsedTimer updateClock;
    updateClock.start();
    for (int n = 3; n < 3 + updates; ++n) {
        updater.readOutput(liveLines(n));
        finish(updated);
    }
    const double updateUs = updateClock.nsecsElapsed() / 1e3 / updates;
    const int updateViews = updated.page()->viewsMade() - viewsBefore;
    const bool updateLast = showsText(updated, counterText(2 + updates));
    const int transientResizes = resized.resizes;
    QElapsedTimer buildClock;
    buildClock.start();
    for (int n = 0; n < freshBuilds; ++n) {
        Page fresh(updater);
        fresh.setFixedWidth(Page::windowWidth);
        fresh.show();
        finish(fresh);
    }
    const double buildUs = buildClock.nsecsElapsed() / 1e3 / freshBuilds;

    const double readUs = readSeconds * 1e6 / pageCount, splitUs = splitSeconds * 1e6 / pageCount;
    const double drawUs = drawSeconds * 1e6 / drawnPages;
    const double stall = median(stalls), streamUs = median(streamTimes) * 1e6 / pageCount;
    std::printf("page stream: %d pages of 30 items, %.1f KB, %d times: longest stalls", pageCount,
                stream.size() / 1024.0, int(stalls.size()));
    for (int i = 0; i < stalls.size(); ++i)
        std::printf(" %.1f", stalls[i]);
    std::printf(" ms (median %.1f); %.0f us a page; reads", stall, streamUs);
    for (int count : streamReads)
        std::printf(" %d", count);
    std::printf("; builds");
    for (int count : streamBuilds)
        std::printf(" %d", count);
    std::printf("; last page %s\n", lastShown ? "shown" : "NOT SHOWN");
    std::printf("same page %d times in %d reads: %d builds, %d paints, output %s, last page %s\n", pageCount,
                repeatReads, repeatBuilds, repeatPaints, repeatEnded ? "ended" : "DID NOT END",
                stillLast ? "still shown" : "GONE");
    std::printf("read+group in %d-byte reads: %.1f us a page (%d pages published, %lld cards); "
                "line split %.2f us a page (%lld bytes), ratio %.1f\n",
                chunkSize, readUs, published, static_cast<long long>(grouped / rounds), splitUs,
                static_cast<long long>(splitBytes / rounds), readUs / splitUs);
    std::printf("every page drawn: %.0f us a page over %d pages (%d paints), last page %s\n", drawUs, drawnPages,
                drawnPaints, drawnLast ? "shown" : "NOT SHOWN");

    std::printf("one row changing: %.0f us an update in place (%d views made over %d updates, last %s), "
                "%.0f us a full build; the window resized %d times\n",
                updateUs, updateViews, updates, updateLast ? "shown" : "NOT SHOWN", buildUs, transientResizes);

    // A missing last page counts as an unbounded stall.
    const double judged = lastShown ? stall : 1e6;
    result("page stall", judged, stallLimitMs, "ms", judged / stallLimitMs, "\"<= 1.0\"");
    const int redraws = repeatBuilds + repeatPaints + (stillLast && repeatEnded ? 0 : pageCount);
    result("redraws of an unchanged page", redraws, pageCount, "", double(redraws) / pageCount, "\"<= 0\"");
    result("page read+group vs line split", readUs, splitUs, "us", readUs / splitUs, "null");
    result("page read+group+draw vs line split", drawUs, splitUs, "us", drawUs / splitUs, "null");
    result("page update, one row changed, vs full build", updateUs, buildUs, "us", updateUs / buildUs, "\"<= 0.2\"");
    result("window resizes over 200 updates of equal height", transientResizes, updates, "",
           double(transientResizes) / updates, "\"<= 0\"");
    return lastShown && stillLast && drawnLast && updateLast ? 0 : 1;
}
