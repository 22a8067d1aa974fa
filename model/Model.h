#pragma once

#include "BuildSettings.h"
#include "LoaderProcess.h"

#include "protocol/Item.h"
#include "protocol/WindowProtocol.h"
#include "setup/SetupPart.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

struct InstallReport;

// The host's single observable state: the page on screen, the setup page's
// status and error lines, the running loader, the install folder. Lives on
// the main thread; every change of an observable field emits `changed`.
class Model : public QObject {
    Q_OBJECT

public:
    static constexpr int firstPageWaitMs = 1000;

    // The one model of the process, created on first use with the build's settings.
    static Model& shared();

    // Resolves the install folder and creates it (a failure is ignored).
    explicit Model(ModelSettings settings = ModelSettings::baked(), QObject* parent = nullptr);
    ~Model() override;

    // What this model works with, as it was made.
    const ModelSettings& settings() const { return m_settings; }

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

    // The DER bytes of the build's server certificate, none when it does not
    // decode: what the build's downloads pin.
    static std::optional<QByteArray> pinnedCertificate();

    // The decision taken when the window first appears: the loader, or the setup page.
    void begin();

    // Loader supervision.
    void start();
    // Stops the loader for good, bounded; calling it again does nothing.
    void quit();
    bool running() const { return m_loader.running(); }

    // Events to the loader, and what the user did on any page.
    void send(const QStringList& fields);
    void clicked(const Item& item);
    void switched(const Item& item, bool on);
    void chose(const Item& item, int index);
    // Return in a text field: presses the page's first enabled button, tabs included.
    void submit();

    // Prerequisite checks and the setup page.
    bool havePython() const;
    bool haveLibs() const;
    bool haveMuMu() const;
    QString stamp(const QString& part, const QString& sha) const;
    void showNative();
    // Installs the part the word names ("python" or "libs"); any other word installs nothing.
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
    void loaderEnded(bool again);
    void clickedSetup(const Item& item);
    void install(SetupPart part);
    bool stamped(SetupPart part) const;
    InstallReport installReport();

    ModelSettings m_settings;

    bool m_native = true;
    QMap<QString, QString> m_texts;
    QString m_status;
    QString m_error;
    bool m_busy = false;

    QString m_root;

    LoaderProcess m_loader;
    QTimer m_firstPageWait;  // runs from a loader's start to its first page's end
    // Its output cut into pages; `shown` is the page on screen, whoever made it.
    WindowProtocol::PageReader m_reader;
};
