#pragma once

#include "Pages.h"

#include <QStringList>

#include <functional>

// The first-run journey as a person walks it, through the model's click
// path: written once, for the in-process test (FirstRunTest) and the
// orvik-journey driver. Each step waits, bounded, for what should be on
// screen; a setup page with an error line ends a wait at once, since it is
// final until the next click. A step that fails says what it expected and
// what was on screen, and every step after it fails at once.
namespace journey {

// Bounds of the steps, in milliseconds: generous, since a cold machine
// unpacks the runtime and numpy, and a step that hangs must still end.
inline constexpr int pageWaitMs = 20000;
inline constexpr int installWaitMs = 180000;
inline constexpr int coreWaitMs = 120000;
inline constexpr int quitWaitMs = 30000;

class Steps {
public:
    // Where the walk is told: every step reached and every press, and the
    // first failure with what was on screen.
    struct Report {
        std::function<void(const QString& line)> passed;
        std::function<void(const QString& message)> failed;
    };

    Steps(Model& model, Report report);
    ~Steps();
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;

    // Waits up to `ms` for `done`, or for a setup page with an error line;
    // says nothing. Whether `done` holds at the end.
    bool wait(const std::function<bool()>& done, int ms) const;
    // The same as a step of the walk: reported either way.
    bool step(const QString& what, int ms, const std::function<bool()>& done);
    // A check of what is on screen now.
    bool expect(const QString& what, bool holds);
    // Presses the enabled item with this id.
    bool press(const QString& id);
    bool failed() const { return m_failed; }

    // The kinds of page shown (pages::name) and the setup page's status
    // lines, each in order, without repeats.
    const QStringList& seen() const { return m_seen; }
    const QStringList& statuses() const { return m_statuses; }
    // What is on screen, a line per item, and the error line.
    QString screen() const;

    // The whole first run: the setup page with nothing installed, both
    // parts installed through its buttons, Continue into the demo core, a
    // console started, and the window closed (`close`) while it works,
    // which stops the loader and the console.
    bool firstRun(const std::function<void()>& close);
    // Both parts installed through the setup page's buttons, up to an
    // enabled Continue.
    bool installBoth();

private:
    void watch();
    bool fail(const QString& message);

    Model& m_model;
    Report m_report;
    QMetaObject::Connection m_watch;
    QStringList m_seen;
    QStringList m_statuses;
    bool m_failed = false;
};

}  // namespace journey
