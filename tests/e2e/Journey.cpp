// orvik-journey: the first-run journey (Steps.h) with the build's own
// settings against a running deployment. It opens the real window (Window
// and Delegate, as app/main.cpp does) in whatever data location the
// environment names and walks the journey, saying each step as it is
// reached. Exits 0 only when every step was seen and no process is left
// working in the install folder; otherwise prints what was on screen and
// exits 1. Every wait is bounded.
//
// Not part of the product: scripts/run --check builds and runs it.

#include "Steps.h"

#include "app/Delegate.h"
#include "app/Window.h"

#include <QApplication>
#include <QFile>
#include <QTextStream>

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

void say(const QString& line)
{
    out() << "orvik-journey: " << line << '\n';
    out().flush();
}

// The most memory this process has held at once (the host with the demo
// core shown, by the end of the journey), for the memory benchmark.
qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvik"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvik"));
    // Closing the window must not end the event loop before the checks ran.
    QApplication::setQuitOnLastWindowClosed(false);

    Model& model = Model::shared();
    Window window(model);
    Delegate delegate(model, window);
    journey::Steps steps(model, {say, [&model](const QString& message) {
                                     say(message);
                                     model.quit();  // bounded; terminates the loader if it must
                                 }});
    window.show();
    const bool passed = steps.firstRun([&window] { window.close(); });
    say("pages seen: " + steps.seen().join(QStringLiteral(" -> ")));
    say(QStringLiteral("peak resident memory %1 kB").arg(peakResidentKiB()));
    say(passed ? QStringLiteral("the whole journey passed") : QStringLiteral("FAILED"));
    model.quit();
    return passed ? 0 : 1;
}
