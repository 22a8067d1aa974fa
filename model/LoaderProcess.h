#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>

// One loader at a time: the runtime's interpreter started with the boot
// line, fed the boot stream, read from, and stopped when the window goes.
// Its output and its end arrive as signals on the main thread.
class LoaderProcess : public QObject {
    Q_OBJECT

public:
    // The loader's exit status that asks for a new start.
    static constexpr qint32 restart = 75;
    // A restart follows at once, unless the loader asked for it this soon
    // after its start this many times in a row: then it is failing at
    // start, and restarting would only spin.
    static constexpr int quickRunMs = 5000;
    static constexpr int quickRestarts = 5;
    // The interpreter's -c argument: reads the loader's source chunk and runs it.
    static constexpr char boot[] = "import sys;r=sys.stdin.buffer;_orvik_src=r.read(int(r.readline()));"
                                   "exec(compile(_orvik_src,'orvik','exec'))";

    explicit LoaderProcess(QObject* parent = nullptr);

    // Starts `python` in `folder` and writes the boot stream: the source,
    // then the configuration. False when the interpreter did not start.
    bool launch(const QString& python, const QString& folder, const QByteArray& source,
                const QByteArray& configuration);
    bool running() const { return m_child != nullptr; }
    // Bytes for the loader's standard input; dropped while none runs.
    void write(const QByteArray& bytes);
    // Closes the loader's input and waits, bounded, for it to end; one
    // that outlasts the wait is terminated and let go. Nothing is reported
    // of that loader afterwards.
    void stop();

signals:
    void output(const QByteArray& bytes);
    // The running loader ended: `again` when it asked for a new start and
    // is not failing at start.
    void ended(bool again);

private:
    void childEnded(QProcess* child, int exitCode, QProcess::ExitStatus exitStatus);

    // Its standard input stays open for events while it is set.
    QPointer<QProcess> m_child;
    QElapsedTimer m_started;  // since the running loader's launch
    int m_quickExits = 0;     // restart requests in a row that came within quickRunMs
    bool m_stopping = false;
};
