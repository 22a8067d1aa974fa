#include "Delegate.h"

#include "model/Model.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal handler may only write to a descriptor; the event loop reads it.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

Delegate::Delegate(Model& model, QWidget& window) : QObject(&window), m_model(model), m_window(window)
{
    // Closing the one window ends the application, through here.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    window.installEventFilter(this);
    // Any other way the application ends still ends through here.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &Delegate::end);

    auto* quit = new QAction(&window);
    quit->setShortcuts(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, &Delegate::terminate);
    window.addAction(quit);

    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    if (signalPipe[0] >= 0) {
        m_signals = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
        connect(m_signals, &QSocketNotifier::activated, this, [this] {
            char byte;
            [[maybe_unused]] auto read = ::read(signalPipe[0], &byte, 1);
            terminate();
        });
    }
}

Delegate::~Delegate() = default;

bool Delegate::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && watched->isWidgetType())
        terminate();
    return QObject::eventFilter(watched, event);
}

void Delegate::terminate()
{
    if (m_ending)
        return;
    m_ending = true;
    // Off the screen before the wait for the loader, which may take seconds;
    // the stop runs once the event loop has handed the hide to the display.
    m_window.hide();
    QTimer::singleShot(0, this, &Delegate::end);
}

void Delegate::end()
{
    if (m_ended)
        return;
    m_ended = m_ending = true;
    m_window.hide();
    m_model.quit();
    QCoreApplication::quit();
}
