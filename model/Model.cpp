/*
 * Decides which page is on screen and carries data between it and the loader. `begin` picks the
 * loader or the setup page. `start` empties the page and launches the loader, whose output runs
 * through `m_reader`; `m_reader.shown` is the current page whichever side made it. What the user
 * does goes back as event lines, except clicks on the setup page, which are handled in the host.
 * When the loader ends, it is either started again or the setup page returns with an error.
 * Observers hear of changes through `changed`.
 */
#include "Model.h"

#include "protocol/ErrorCode.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QThread>

Model& Model::shared()
{
    // Built once and never deleted, so no destructor runs at process exit, when the application
    // object may already be gone.
    static Model* const model = [] {
        auto* created = new Model;
        // Whatever thread asks first, the model belongs to the main thread.
        if (auto* app = QCoreApplication::instance(); app && created->thread() != app->thread())
            created->moveToThread(app->thread());
        return created;
    }();
    return *model;
}

// The loader and the timer take the model as parent, so the `moveToThread` in `shared` moves them
// along with it.
Model::Model(ModelSettings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_root(QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                             + QStringLiteral("/Orvik")))
    , m_loader(this)
    , m_firstPageWait(this)
{
    QDir().mkpath(m_root);
    m_firstPageWait.setSingleShot(true);
    m_firstPageWait.setInterval(firstPageWaitMs);
    connect(&m_firstPageWait, &QTimer::timeout, this, &Model::changed);
    connect(&m_loader, &LoaderProcess::output, this, &Model::readOutput);
    connect(&m_loader, &LoaderProcess::ended, this, &Model::loaderEnded);
}

Model::~Model() = default;

void Model::setText(const QString& id, const QString& text)
{
    // An id without an entry is stored and reported even when its text is empty.
    if (auto found = m_texts.constFind(id); found != m_texts.cend() && *found == text)
        return;
    m_texts.insert(id, text);
    emit changed();
}

void Model::setStatus(const QString& status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit changed();
}

void Model::setError(const QString& error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit changed();
}

void Model::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit changed();
}

void Model::show(bool native, const Items& items)
{
    m_native = native;
    m_reader.shown = items;
    // A setup page ends the wait for a loader's first page, so `awaitingFirstPage` is already
    // false when `changed` goes out.
    if (native)
        m_firstPageWait.stop();
    emit changed();
}

QString Model::runtime() const
{
    return m_root + QStringLiteral("/runtime");
}

QString Model::python() const
{
    return runtime() + QStringLiteral("/bin/python3");
}

std::optional<QByteArray> Model::pinnedCertificate()
{
    return bakedPinnedCertificate();
}

void Model::begin()
{
    if (!running() && m_native && havePython() && haveLibs())
        start();
    else
        showNative();
}

void Model::send(const QStringList& fields)
{
    // Events produced while no loader runs are dropped.
    m_loader.write(WindowProtocol::eventLine(fields));
}

void Model::clicked(const Item& item)
{
    if (m_native) {
        clickedSetup(item);
        return;
    }
    // The page's typed texts travel just before the click, so the loader
    // has them in place when it takes the click.
    for (const Item& shown : std::as_const(m_reader.shown))
        if (shown.type == ItemType::input)
            send({WindowProtocol::Event::text, shown.id, WindowProtocol::fieldSafe(m_texts.value(shown.id))});
    send({WindowProtocol::Event::click, item.id});
}

void Model::switched(const Item& item, bool on)
{
    send({WindowProtocol::Event::check, item.id, on ? QStringLiteral("1") : QStringLiteral("0")});
}

void Model::chose(const Item& item, int index)
{
    send({WindowProtocol::Event::choice, item.id, QString::number(index)});
}

void Model::submit()
{
    // A click on the setup page can replace `m_reader.shown` while `item` is still in use; the
    // copy keeps the reference valid.
    const Items shown = m_reader.shown;
    for (const Item& item : shown) {
        if (item.type == ItemType::button && item.enabled) {
            clicked(item);
            return;
        }
    }
}

QByteArray Model::configuration() const
{
    const LoaderSettings& settings = m_settings.loader;
    const QJsonObject configuration{
        {QStringLiteral("root"), m_root},
        {QStringLiteral("server"), settings.server},
        {QStringLiteral("cert"), settings.cert},
        {QStringLiteral("release_key"), settings.releaseKey},
        {QStringLiteral("platform"), settings.platform},
    };
    return QJsonDocument(configuration).toJson(QJsonDocument::Compact);
}

void Model::start()
{
    // Runs before `show`, whose `changed` would otherwise reach observers with an empty page and
    // no wait in progress.
    m_firstPageWait.start();
    show(false, {});
    if (!m_loader.launch(python(), m_root, m_settings.loader.source, configuration())) {
        // Set before `showNative`, which copies the error into the page it builds.
        setError(ErrorCode::text(ErrorCode::LoaderStopped));
        showNative();
    }
}

void Model::readOutput(const QByteArray& bytes)
{
    const qint64 ends = m_reader.ends;
    const bool changedPage = m_reader.read(bytes, m_native);
    // The end of a page can finish the wait without altering what is shown; observers are still
    // told, because `awaitingFirstPage` has changed.
    const bool waitEnded = m_reader.ends != ends && m_firstPageWait.isActive();
    if (waitEnded)
        m_firstPageWait.stop();
    if (changedPage || waitEnded)
        emit changed();
}

void Model::loaderEnded(bool again)
{
    // Of five restart requests in a row, each within 5000 ms of its launch, the first four arrive
    // here as true and the fifth as false, which leads to the setup page.
    if (again) {
        start();
        return;
    }
    setError(ErrorCode::text(ErrorCode::LoaderStopped));
    showNative();
}

void Model::quit()
{
    // Blocks the caller for about 15 seconds at most; the loader's end is not signalled
    // afterwards, so no setup page replaces the last one.
    m_loader.stop();
}
