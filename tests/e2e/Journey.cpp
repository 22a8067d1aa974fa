// orvik-journey: the first-run journey through the model's click path, with
// the build's own settings against a running deployment. It opens the real
// window (Window and Delegate, as app/main.cpp does) in whatever data
// location the environment names, then: the setup page with both parts
// "Not installed" -> "Install Python" -> "Install the libraries" ->
// "Continue" -> the loader's starting page -> the demo core's first page ->
// the Consoles tab -> "Start consoles" and a console's progress -> closing
// the window, which stops the loader and the console. Exits 0 only when every step was seen
// and no process is left working in the install folder; otherwise prints
// what was on screen and exits 1. Every wait is bounded.
//
// Not part of the product: scripts/run --check builds and runs it.

#include "app/Delegate.h"
#include "app/Window.h"
#include "Pages.h"
#include "model/Model.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTest>
#include <QTextStream>

namespace {

// Bounds of the steps, in milliseconds: generous, since a cold machine
// unpacks the runtime and numpy, and a step that hangs must still end.
constexpr int pageWaitMs = 20000;
constexpr int installWaitMs = 180000;
constexpr int coreWaitMs = 120000;
constexpr int quitWaitMs = 30000;

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

using pages::find;
using pages::textOf;
using pages::workingIn;
QString pageName(const Model& model) { return pages::name(model); }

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

void dump(const Model& model)
{
    out() << "  on screen (" << pageName(model) << (model.native() ? ", setup" : ", loader") << "):\n";
    for (const Item& item : model.items())
        out() << "    " << item.type << ' ' << item.id << (item.enabled ? "" : " (off)") << ": " << item.text << '\n';
    if (!model.error().isEmpty())
        out() << "  error line: " << model.error() << '\n';
    out().flush();
}

class Journey {
public:
    Journey(Model& model, Window& window) : m_model(model), m_window(window)
    {
        QObject::connect(&m_model, &Model::changed, [this] { seen(); });
    }

    int run()
    {
        m_window.show();
        step("the setup page with nothing installed", pageWaitMs, [&] {
            return pageName(m_model) == QLatin1String("setup") && textOf(m_model, "pys") == QLatin1String("Not installed")
                && textOf(m_model, "libss").startsWith(QLatin1String("Not installed"));
        });
        click("install_python");
        step("Python installed", installWaitMs, [&] { return textOf(m_model, "pys") == QLatin1String("Installed"); });
        expect("a progress line while Python downloaded", m_downloading > 0);
        click("install_libs");
        step("the libraries installed", installWaitMs, [&] {
            return textOf(m_model, "libss") == QLatin1String("Installed") && find(m_model, "continue")
                && find(m_model, "continue")->enabled;
        });
        click("continue");
        step("the demo core's first page", coreWaitMs, [&] { return pages::onTab(m_model, "home"); });
        expect("the loader's starting page before it", m_names.contains(QStringLiteral("starting")));
        click("tab:consoles");
        step("the Consoles tab", pageWaitMs, [&] { return pages::onTab(m_model, "consoles"); });
        click("start");
        step("a console at work", coreWaitMs,
             [&] { return textOf(m_model, "console1").contains(QLatin1String("%, pi is about")); });
        m_window.close();
        step("the loader stopped after closing the window", quitWaitMs, [&] { return !m_model.running(); });
        const QString root = m_model.root();
        const QDeadlineTimer left(quitWaitMs);
        while (!workingIn(root).isEmpty() && !left.hasExpired())
            QTest::qWait(100);
        const QStringList stray = workingIn(root);
        expect("no loader or console left working in the install folder (left: " + stray.join(' ') + ")",
               stray.isEmpty());
        out() << "orvik-journey: pages seen: " << m_names.join(QStringLiteral(" -> ")) << '\n';
        out() << "orvik-journey: peak resident memory " << peakResidentKiB() << " kB\n";
        out() << "orvik-journey: " << (m_failed ? "FAILED" : "the whole journey passed") << '\n';
        out().flush();
        return m_failed ? 1 : 0;
    }

private:
    void seen()
    {
        const QString name = pageName(m_model);
        if (m_names.isEmpty() || m_names.last() != name)
            m_names << name;
        if (m_model.status().startsWith(QLatin1String("Downloading Python")) && m_model.status() != m_lastStatus)
            ++m_downloading;
        m_lastStatus = m_model.status();
    }

    template <typename Condition>
    void step(const char* what, int waitMs, Condition done)
    {
        if (m_failed)
            return;
        // A setup page with an error line is final until the next click.
        const bool reached = QTest::qWaitFor(
            [&] { return done() || (m_model.native() && !m_model.error().isEmpty()); }, waitMs);
        if (reached && done()) {
            out() << "orvik-journey: " << what << '\n';
            out().flush();
            return;
        }
        out() << "orvik-journey: did not see " << what << (reached ? "" : " in time") << '\n';
        dump(m_model);
        fail();
    }

    void expect(const QString& what, bool holds)
    {
        if (m_failed || holds)
            return;
        out() << "orvik-journey: expected " << what << '\n';
        dump(m_model);
        fail();
    }

    void click(const QString& id)
    {
        if (m_failed)
            return;
        const auto item = find(m_model, id);
        if (!item || !item->enabled) {
            out() << "orvik-journey: no enabled \"" << id << "\" to press\n";
            dump(m_model);
            fail();
            return;
        }
        out() << "orvik-journey: press " << item->text << '\n';
        m_model.clicked(*item);
    }

    void fail()
    {
        m_failed = true;
        m_model.quit();  // bounded; terminates the loader if it must
    }

    Model& m_model;
    Window& m_window;
    QStringList m_names;
    QString m_lastStatus;
    int m_downloading = 0;
    bool m_failed = false;
};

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
    Journey journey(model, window);
    const int status = journey.run();
    model.quit();
    return status;
}
