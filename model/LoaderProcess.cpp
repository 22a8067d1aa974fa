#include "LoaderProcess.h"

#include "protocol/WindowProtocol.h"

#include <QDeadlineTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#include <sys/syscall.h>
#endif

namespace {

// How long quitting waits for the loader to end by itself, and how often it looks.
constexpr int quitWaitMs = 15000;
constexpr int quitPollMs = 100;
// Launching only forks and executes; this bounds a system that hangs doing so.
constexpr int launchWaitMs = 30000;

// Runs in the loader's child between fork and exec: every descriptor from 3
// up, whoever opened it (the host, a library, whatever started the host),
// is closed at exec, so that the loader and what it starts hold standard
// input, output and error alone. Marking rather than closing keeps the
// descriptor through which a failed exec is reported. Only system calls
// here: the child of a threaded process may do nothing else.
void closeInheritedAtExec()
{
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    rlimit limit{};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? int(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
        : 1 << 16;
    for (int fd = 3; fd < highest; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

LoaderProcess::LoaderProcess(QObject* parent) : QObject(parent)
{
}

bool LoaderProcess::launch(const QString& python, const QString& folder, const QByteArray& source,
                           const QByteArray& configuration)
{
    auto* child = new QProcess(this);
    child->setProgram(python);
    child->setArguments({QStringLiteral("-I"), QStringLiteral("-c"), QString::fromLatin1(boot)});
    child->setWorkingDirectory(folder);
    child->setStandardErrorFile(QProcess::nullDevice());
    child->setChildProcessModifier(closeInheritedAtExec);
    connect(child, &QProcess::readyReadStandardOutput, this,
            [this, child] { emit output(child->readAllStandardOutput()); });
    connect(child, &QProcess::finished, this,
            [this, child](int exitCode, QProcess::ExitStatus exitStatus) { childEnded(child, exitCode, exitStatus); });

    child->start(QIODevice::ReadWrite);
    if (!child->waitForStarted(launchWaitMs)) {
        child->disconnect(this);
        child->deleteLater();
        return false;
    }
    m_child = child;
    m_started.start();
    write(WindowProtocol::bootChunk(source));
    write(WindowProtocol::bootChunk(configuration));
    return true;
}

void LoaderProcess::write(const QByteArray& bytes)
{
    if (m_child)
        m_child->write(bytes);
}

void LoaderProcess::childEnded(QProcess* child, int exitCode, QProcess::ExitStatus exitStatus)
{
    // Whatever the loader wrote last still counts.
    emit output(child->readAllStandardOutput());
    child->deleteLater();
    if (child != m_child)
        return;
    m_child = nullptr;
    if (m_stopping)
        return;
    if (exitStatus == QProcess::NormalExit && exitCode == restart) {
        m_quickExits = m_started.elapsed() < quickRunMs ? m_quickExits + 1 : 0;
        if (m_quickExits < quickRestarts) {
            emit ended(true);
            return;
        }
    }
    // Whatever starts the next loader is the user's Continue: it gets a full count.
    m_quickExits = 0;
    emit ended(false);
}

void LoaderProcess::stop()
{
    if (!m_child)
        return;
    m_stopping = true;
    // There is no quit message: the loader reads the end of its input as the
    // window going away.
    QPointer<QProcess> child = m_child;
    child->closeWriteChannel();
    const QDeadlineTimer deadline(quitWaitMs);
    while (child && child->state() != QProcess::NotRunning && !deadline.hasExpired())
        child->waitForFinished(quitPollMs);
    if (child && child->state() != QProcess::NotRunning) {
        child->terminate();
        // The application ends now; destroying the handle would kill the
        // loader and wait for it, so the handle is let go instead.
        child->disconnect(this);
        child->setParent(nullptr);
        m_child = nullptr;
    }
}
