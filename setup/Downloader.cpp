#include "Downloader.h"

#include "model/Baked.h"
#include "model/Model.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

// Errors Qt reports for an HTTP answer that came with an error status, as
// opposed to a connection that failed or broke off.
bool answered(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError
        || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

}  // namespace

Downloader::Settings Downloader::baked()
{
    return Settings{servers(), QByteArray(Baked::cert), QString::fromUtf8(Baked::platform), QDir::tempPath(),
                    stallTimeout};
}

QStringList Downloader::servers()
{
    static const QStringList list = serversFor(QString::fromUtf8(Baked::server), QString::fromLatin1(defaultMain),
                                               QString::fromLatin1(defaultBackup));
    return list;
}

QStringList Downloader::serversFor(const QString& server, const QString& main, const QString& backup)
{
    if (server == main)
        return {server, backup};
    return {server};
}

QString Downloader::downloadFile(const QString& folder, const QString& part)
{
    return folder + QStringLiteral("/orvik-") + part + QStringLiteral(".zip");
}

bool Downloader::isAddress(const QString& host)
{
    return std::all_of(host.cbegin(), host.cend(), [](QChar c) {
        return c.isNumber() || c == QLatin1Char('.') || c == QLatin1Char(':');
    });
}

Downloader::Downloader(const QString& part, Done done, Progress progress, Settings settings)
    : m_part(part)
    , m_done(std::move(done))
    , m_progress(std::move(progress))
    , m_settings(std::move(settings))
{
}

Downloader::~Downloader() = default;

void Downloader::start()
{
    if (m_settings.servers.isEmpty()) {
        report(Failure{131});
        return;
    }
    attempt();
}

bool Downloader::isSpecialUse(const QString& host)
{
    static const QStringList domains{QStringLiteral(".test"), QStringLiteral(".invalid"), QStringLiteral(".example")};
    QString name = host.toLower();
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return std::any_of(domains.cbegin(), domains.cend(), [&](const QString& d) { return name.endsWith(d); });
}

void Downloader::attempt()
{
    m_finished = false;

    // Names under the special-use domains exist in no public zone: looking
    // one up would only send a query off the machine. Such a server counts
    // as unreachable, as it would after the lookup.
    if (isSpecialUse(QUrl(m_settings.servers.at(m_index)).host())) {
        m_current = nullptr;
        QTimer::singleShot(0, this, [this, index = m_index] {
            if (index != m_index || m_finished)
                return;
            m_finished = true;
            nextOr(131);
        });
        return;
    }

    // Every attempt has a session of its own, with nothing kept from before.
    if (m_session)
        m_session->deleteLater();
    m_session = new QNetworkAccessManager(this);

    m_file = std::make_unique<QTemporaryFile>(m_settings.folder + QStringLiteral("/orvik-") + m_part
                                              + QStringLiteral("-XXXXXX.part"));
    if (!m_file->open())
        m_file.reset();  // nothing to write to: a delivery then cannot be moved into place

    const QUrl url(m_settings.servers.at(m_index) + QStringLiteral("/runtime?platform=") + m_settings.platform
                   + QStringLiteral("&part=") + m_part);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(m_settings.stallMs);

    QNetworkReply* reply = m_session->get(request);
    m_current = reply;
    const bool address = isAddress(url.host());

    if (address) {
        // The build's certificate is the only trust an address gets: the
        // chain's own verdict is set aside when the leaf is that certificate...
        connect(reply, &QNetworkReply::sslErrors, this, [this, reply](const QList<QSslError>&) {
            if (reply == m_current && acceptable(reply))
                reply->ignoreSslErrors();
        });
        // ...and a chain that verifies is still refused when it is not.
        connect(reply, &QNetworkReply::encrypted, this, [this, reply] {
            if (reply == m_current && !acceptable(reply))
                reply->abort();
        });
    }
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { written(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { ended(reply); });
}

bool Downloader::acceptable(QNetworkReply* reply) const
{
    const std::optional<QByteArray> pinned = Model::certificateDer(m_settings.cert);
    if (!pinned)
        return false;
    const QSslCertificate leaf = reply->sslConfiguration().peerCertificate();
    return !leaf.isNull() && leaf.toDer() == *pinned;
}

void Downloader::written(QNetworkReply* reply)
{
    if (reply != m_current || m_finished || !reply->isOpen())
        return;
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty())
        return;
    if (m_file && m_file->write(chunk) != chunk.size())
        m_file.reset();
    // The expected size is what the answer announced; Qt's own progress
    // figures invent one at the end when there was none.
    bool known = false;
    const qlonglong expected = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    m_written += chunk.size();
    m_progress(double(m_written), known && expected > 0 ? double(expected) : 0.0);
}

void Downloader::ended(QNetworkReply* reply)
{
    if (reply != m_current || m_finished)
        return;
    written(reply);
    m_finished = true;
    m_written = 0;

    const QNetworkReply::NetworkError error = reply->error();
    if (!answered(error)) {
        nextOr(131);
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString target = downloadFile(m_settings.folder, m_part);
    QFile::remove(target);
    if (status != 200) {
        nextOr(status == 429 ? 124 : 132);
        return;
    }
    // A move, not a copy: the temporary file is in the same folder.
    bool moved = false;
    if (m_file && m_file->flush()) {
        const QByteArray from = QFile::encodeName(m_file->fileName());
        moved = std::rename(from.constData(), QFile::encodeName(target).constData()) == 0;
        if (moved)
            m_file->setAutoRemove(false);
    }
    m_file.reset();
    if (moved)
        report(target);
    else
        report(Failure{134});
}

void Downloader::nextOr(int code)
{
    m_file.reset();
    if (m_index + 1 < m_settings.servers.size()) {
        ++m_index;
        attempt();
        return;
    }
    report(Failure{code});
}

void Downloader::report(const Result& result)
{
    if (m_reported)
        return;
    m_reported = true;
    m_current = nullptr;
    if (m_session)
        m_session->deleteLater();
    m_session = nullptr;
    m_done(result);
    deleteLater();
}
