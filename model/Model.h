#pragma once

#include "Item.h"
#include "WindowProtocol.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <optional>

struct InstallReport;

// The host's single observable state: the page on screen, the setup page's
// status and error lines, the running loader and its pipes, the install
// folder. Lives on the main thread; every change of an observable field
// emits `changed`.
class Model : public QObject {
    Q_OBJECT

public:
    // The loader's exit status that asks for a new start.
    static constexpr qint32 restart = 75;
    // A restart follows at once, unless the loader asked for it this soon
    // after its start this many times in a row: then it is failing at
    // start, and restarting would only spin.
    static constexpr int quickRunMs = 5000;
    static constexpr int quickRestarts = 5;
    static constexpr int firstPageWaitMs = 1000;
    // The interpreter's -c argument: reads the loader's source chunk and runs it.
    static constexpr char boot[] = "import sys;r=sys.stdin.buffer;_orvik_src=r.read(int(r.readline()));"
                                   "exec(compile(_orvik_src,'orvik','exec'))";

    // The one model of the process, created on first use.
    static Model& shared();

    // Resolves the install folder and creates it (a failure is ignored).
    explicit Model(QObject* parent = nullptr);
    ~Model() override;

    // Observable fields.
    bool native() const { return m_native; }
    const Items& items() const { return m_reader.shown; }
    const QMap<QString, QString>& texts() const { return m_texts; }
    QString status() const { return m_status; }
    QString error() const { return m_error; }
    bool busy() const { return m_busy; }
    // The window was emptied for a loader that has not ended its first page
    // yet; for at most firstPageWaitMs, so a loader that shows nothing
    // still leaves the window at its own height.
    bool awaitingFirstPage() const { return m_firstPageWait.isActive(); }

    void setText(const QString& id, const QString& text);
    void setStatus(const QString& status);
    void setError(const QString& error);
    void setBusy(bool busy);

    // Locations.
    QString root() const { return m_root; }
    QString runtime() const;
    QString python() const;

    // The DER bytes of the build's server certificate, none when it does not decode.
    static std::optional<QByteArray> pinnedCertificate();
    // The DER bytes of one PEM certificate: the lines between the markers, base64-decoded.
    static std::optional<QByteArray> certificateDer(const QByteArray& pem);

    // The decision taken when the window first appears: the loader, or the setup page.
    void begin();

    // Loader supervision.
    void start();
    void quit();
    bool running() const { return m_process != nullptr; }

    // Events to the loader, and presses of any page's items.
    void send(const QStringList& fields);
    void clicked(const Item& item);

    // Prerequisite checks and the setup page.
    bool havePython() const;
    bool haveLibs() const;
    bool haveMuMu() const;
    QString stamp(const QString& part, const QString& sha) const;
    void showNative();
    void install(const QString& part);

    // The configuration sent to the loader as the boot stream's second chunk.
    QByteArray configuration() const;

    // Puts a page on screen; `native` and `items` always change together.
    void show(bool native, const Items& items);
    // The output reader: loader output bytes, in any split.
    void readOutput(const QByteArray& bytes);

signals:
    void changed();

private:
    void loaderEnded(QProcess* child, int exitCode, QProcess::ExitStatus exitStatus);
    void writeChunk(const QByteArray& payload);
    void clickedSetup(const Item& item);
    InstallReport installReport();

    bool m_native = true;
    QMap<QString, QString> m_texts;
    QString m_status;
    QString m_error;
    bool m_busy = false;

    QString m_root;

    // The running loader; its standard input stays open for events while it is set.
    QPointer<QProcess> m_process;
    QElapsedTimer m_started;  // since the running loader's launch
    int m_quickExits = 0;     // restart requests in a row that came within quickRunMs
    QTimer m_firstPageWait;   // runs from a loader's start to its first page's end
    // Its output cut into pages; `shown` is the page on screen, whoever made it.
    WindowProtocol::PageReader m_reader;
    bool m_quitting = false;
};
