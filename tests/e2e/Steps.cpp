/*
 * Walks the first run by clicking the model's items and waiting for what the page shows next.
 * Model::changed feeds watch(), which records page kinds and status lines while wait() runs the
 * event loop, and firstRun() then compares those records with the expected order. A failure found
 * by step(), expect() or press() goes through fail(), which sets m_failed; from then on these
 * three return false at once, so the walk runs on without a check after each call and only the
 * first failure is reported.
 */
#include "Steps.h"

#include <QRegularExpression>
#include <QTest>

namespace journey {

using pages::enabled;
using pages::textOf;

Steps::Steps(Model& model, Report report) : m_model(model), m_report(std::move(report))
{
    // The lambda captures this without a context object, so Qt cannot drop it when the Steps go.
    // The destructor has to cut the connection, or the next change of a longer-lived model would
    // call into a dead object.
    m_watch = QObject::connect(&m_model, &Model::changed, [this] { watch(); });
}

Steps::~Steps()
{
    QObject::disconnect(m_watch);
}

void Steps::watch()
{
    const QString name = pages::name(m_model);
    // Only neighbouring repeats are dropped: setup, setup, starting, setup is kept as setup,
    // starting, setup, so a page that comes back still shows in the record.
    if (m_seen.isEmpty() || m_seen.last() != name)
        m_seen << name;
    const QString status = m_model.status();
    if (!status.isEmpty() && (m_statuses.isEmpty() || m_statuses.last() != status))
        m_statuses << status;
}

bool Steps::wait(const std::function<bool()>& done, int ms) const
{
    (void)QTest::qWaitFor([&] { return done() || (m_model.native() && !m_model.error().isEmpty()); }, ms);
    // Asked again because the wait may also have ended on an error line or on its time limit.
    return done();
}

bool Steps::step(const QString& what, int ms, const std::function<bool()>& done)
{
    if (m_failed)
        return false;
    if (!wait(done, ms))
        return fail("did not see " + what);
    m_report.passed(what);
    return true;
}

bool Steps::expect(const QString& what, bool holds)
{
    if (m_failed)
        return false;
    // The caller works out `holds` before the call, even after a failure, so the expressions
    // passed in must cope with any page.
    return holds || fail("expected " + what);
}

bool Steps::press(const QString& id)
{
    if (m_failed)
        return false;
    const auto item = pages::find(m_model, id);
    if (!item || !item->enabled)
        return fail("no enabled \"" + id + "\" to press");
    // Told before the click, so that the log has the press ahead of whatever the click sets off.
    // The item is a copy, which stays valid when the click replaces the model's items.
    m_report.passed("press " + item->text);
    m_model.clicked(*item);
    return true;
}

bool Steps::fail(const QString& message)
{
    m_failed = true;
    // The screen is read before the callback runs, since the callback may change it: the driver's
    // one quits the model.
    m_report.failed(message + '\n' + screen());
    return false;
}

QString Steps::screen() const
{
    QStringList lines{"  on screen (" + pages::name(m_model) + (m_model.native() ? ", setup" : ", loader") + "):"};
    for (const Item& item : m_model.items())
        lines << "    " + item.type + ' ' + item.id + (item.enabled ? "" : " (off)") + ": " + item.text;
    if (!m_model.error().isEmpty())
        lines << "  error line: " + m_model.error();
    return lines.join('\n');
}

bool Steps::installBoth()
{
    step("\"Install Python\" on the setup page", pageWaitMs, [&] { return enabled(m_model, "install_python"); });
    press("install_python");
    step("\"Install the libraries\" once Python is installed", installWaitMs,
         [&] { return enabled(m_model, "install_libs"); });
    press("install_libs");
    step("\"Continue\" once the libraries are installed", installWaitMs, [&] { return enabled(m_model, "continue"); });
    return !m_failed;
}

bool Steps::firstRun(const std::function<void()>& close)
{
    step("the setup page with nothing installed", pageWaitMs, [&] {
        return pages::name(m_model) == QLatin1String("setup")
            && textOf(m_model, "pys") == QLatin1String("Not installed")
            && textOf(m_model, "libss") == QLatin1String("Not installed (install Python first)");
    });
    expect("the libraries' button and Continue switched off, and no loader",
           !enabled(m_model, "install_libs") && !enabled(m_model, "continue") && !m_model.running());

    press("install_python");
    step("Python installed", installWaitMs,
         [&] { return textOf(m_model, "pys") == QLatin1String("Installed") && !m_model.busy(); });
    expect("the libraries next, and no way on yet",
           textOf(m_model, "libss") == QLatin1String("Not installed") && !enabled(m_model, "continue"));
    // The progress line moved: the download started, counted megabytes, then unpacked.
    const QRegularExpression counted(QStringLiteral("^Downloading Python\\.\\.\\. [0-9.]+ of [0-9.]+ MB$"));
    // value(0) is empty when no status was recorded, so that case fails instead of reading past
    // the end. The start line must be the very first status, which needs Steps made before the
    // first press.
    expect("the progress line from the download's start through its megabytes to unpacking (seen: "
               + m_statuses.join(" | ") + ")",
           m_statuses.value(0) == QLatin1String("Downloading Python...") && !m_statuses.filter(counted).isEmpty()
               && m_statuses.contains(QStringLiteral("Installing Python...")));

    press("install_libs");
    step("the libraries installed", installWaitMs, [&] {
        return textOf(m_model, "libss") == QLatin1String("Installed") && !m_model.busy()
            && enabled(m_model, "continue");
    });

    press("continue");
    step("the demo core's first page", coreWaitMs, [&] { return pages::onTab(m_model, "home"); });
    expect("the loader running in the install folder",
           m_model.running() && !pages::workingIn(m_model.root()).isEmpty());
    expect("the official demo core",
           textOf(m_model, "official") == QLatin1String("Orvik Hub, the demo core. Official build."));
    // With setup, starting, hub seen, the index is 1 and the rest is exactly starting, hub. A
    // "checking" page in between, or any page after the hub, fails. The index is -1 when the page
    // never came, hence the test for it ahead of mid().
    const qsizetype starting = m_seen.indexOf(QStringLiteral("starting"));
    expect("the loader's starting page, then the hub, and no error page (seen: " + m_seen.join(" -> ") + ")",
           starting >= 0 && m_seen.mid(starting) == QStringList{"starting", "hub"}
               && !m_seen.contains(QStringLiteral("error")));

    press("tab:consoles");
    step("the Consoles tab", pageWaitMs, [&] { return pages::onTab(m_model, "consoles"); });
    press("start");
    step("a console at work", coreWaitMs,
         [&] { return textOf(m_model, "console1").contains(QLatin1String("%, pi is about")); });
    expect("the loader and a console working in the install folder", pages::workingIn(m_model.root()).size() >= 2);

    // close() is no step and would run after a failure too, so the walk stops here first.
    if (m_failed)
        return false;
    close();
    step("the loader stopped after closing the window", quitWaitMs, [&] { return !m_model.running(); });
    (void)QTest::qWaitFor([&] { return pages::workingIn(m_model.root()).isEmpty(); }, quitWaitMs);
    // Listed once after the wait, so the message and the check speak of the same processes.
    const QStringList stray = pages::workingIn(m_model.root());
    expect("no loader or console left working in the install folder (left: " + stray.join(' ') + ")", stray.isEmpty());
    expect("no error line", m_model.error().isEmpty());
    return !m_failed;
}

}  // namespace journey
