#include "Model.h"

#include "Baked.h"
#include "BuildSettings.h"
#include "WindowProtocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QThread>

Model& Model::shared()
{
    static Model* const model = [] {
        auto* created = new Model;
        // Whatever thread asks first, the model belongs to the main thread.
        if (auto* app = QCoreApplication::instance(); app && created->thread() != app->thread())
            created->moveToThread(app->thread());
        return created;
    }();
    return *model;
}

Model::Model(QObject* parent)
    : QObject(parent)
    , m_root(QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                             + QStringLiteral("/Orvik")))
{
    QDir().mkpath(m_root);
    m_firstPageWait.setSingleShot(true);
    m_firstPageWait.setInterval(firstPageWaitMs);
    connect(&m_firstPageWait, &QTimer::timeout, this, &Model::changed);
}

Model::~Model() = default;

void Model::setText(const QString& id, const QString& text)
{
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
    return certificateDer(QByteArray(Baked::cert));
}

std::optional<QByteArray> Model::certificateDer(const QByteArray& pem)
{
    // Strict decoding: a stray carriage return or space refuses the certificate.
    QByteArray body;
    for (const QByteArray& line : pem.split('\n'))
        if (!line.startsWith("-----"))
            body += line;
    auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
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
    if (!m_process)
        return;
    m_process->write(WindowProtocol::eventLine(fields));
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
        if (shown.type == QLatin1String("input"))
            send({QStringLiteral("text"), shown.id, WindowProtocol::fieldSafe(m_texts.value(shown.id))});
    send({QStringLiteral("click"), item.id});
}

QByteArray Model::configuration() const
{
    const LoaderSettings& settings = LoaderSettings::active();
    const QJsonObject configuration{
        {QStringLiteral("root"), m_root},
        {QStringLiteral("server"), settings.server},
        {QStringLiteral("cert"), settings.cert},
        {QStringLiteral("release_key"), settings.releaseKey},
        {QStringLiteral("platform"), settings.platform},
    };
    return QJsonDocument(configuration).toJson(QJsonDocument::Compact);
}
