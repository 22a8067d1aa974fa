#include "Downloader.h"

#include "protocol/ErrorCode.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <sys/stat.h>

QString Downloader::downloadFile(const QString& folder, const QString& part)
{
    return folder + QStringLiteral("/orvik-") + part + QStringLiteral(".zip");
}

int Downloader::refusedLength(qint64 declared, qint64 cap, qint64 free)
{
    if (declared < 0)
        return 0;
    if (cap > 0 && declared > cap)
        return ErrorCode::BadArchive;
    if (free >= 0 && declared > free)
        return ErrorCode::NotWritten;
    return 0;
}

int Downloader::failureCode(int status, bool networkError)
{
    if (status == 429)
        return ErrorCode::TooManyRequests;
    if (status > 0)
        return ErrorCode::ServerRefusal;
    return networkError ? ErrorCode::Unreachable : ErrorCode::ServerRefusal;
}

bool Downloader::isAddress(const QString& host)
{
    return std::all_of(host.cbegin(), host.cend(),
                       [](QChar c) { return c.isNumber() || c == QLatin1Char('.') || c == QLatin1Char(':'); });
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
    // Private to this user: the partial file and the finished one are
    // nobody else's to replace, read or block.
    ::mkdir(QFile::encodeName(m_settings.folder).constData(), 0700);
    clearLeftovers();
    if (m_settings.servers.isEmpty()) {
        report(Failure{ErrorCode::Unreachable});
        return;
    }
    attempt();
}

// What an earlier installation left in the download folder, a host that
// was killed halfway for one: the part's file and its partial downloads.
void Downloader::clearLeftovers() const
{
    QDir folder(m_settings.folder);
    const QString stem = QStringLiteral("orvik-") + m_part;
    const QStringList names = folder.entryList({stem + QStringLiteral("-*.part"), stem + QStringLiteral(".zip")},
                                               QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        folder.remove(name);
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
            nextOr(ErrorCode::Unreachable);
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
    reply->setReadBufferSize(readBuffer);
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
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { onHeaders(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onBody(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
}

bool Downloader::acceptable(QNetworkReply* reply) const
{
    if (m_settings.pinned.isEmpty())
        return false;
    const QSslCertificate leaf = reply->sslConfiguration().peerCertificate();
    return !leaf.isNull() && leaf.toDer() == m_settings.pinned;
}

// The answer's headers: a declared length that cannot be the archive, or
// that the folder has no room for, ends the attempt before any byte is written.
void Downloader::onHeaders(QNetworkReply* reply)
{
    if (reply != m_current || m_finished)
        return;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return;
    bool known = false;
    const qlonglong declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    const QStorageInfo storage(m_settings.folder);
    const qint64 free = storage.isValid() ? storage.bytesAvailable() : -1;
    if (const int code = refusedLength(known ? declared : -1, m_settings.capBytes, free))
        endAt(reply, code, code == ErrorCode::BadArchive);
}

void Downloader::onBody(QNetworkReply* reply)
{
    if (reply != m_current || m_finished || !reply->isOpen())
        return;
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty())
        return;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return;  // an error page: only its status counts
    m_written += chunk.size();
    if (m_settings.capBytes > 0 && m_written > m_settings.capBytes) {
        endAt(reply, ErrorCode::BadArchive, true);  // that server's answer cannot be the archive
        return;
    }
    // The first write that fails ends the download: the rest would go nowhere.
    if (!m_file || m_file->write(chunk) != chunk.size() || !m_file->flush()) {
        endAt(reply, ErrorCode::NotWritten, false);
        return;
    }
    // The expected size is what the answer announced; Qt's own progress
    // figures invent one at the end when there was none.
    bool known = false;
    const qlonglong expected = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    m_progress(double(m_written), known && expected > 0 ? double(expected) : 0.0);
}

void Downloader::onFinished(QNetworkReply* reply)
{
    if (reply != m_current || m_finished)
        return;
    onBody(reply);
    if (m_finished)
        return;  // the last bytes ended it
    m_finished = true;
    m_written = 0;

    // Whether a status arrived decides, not how Qt classes the error: a
    // 407 or 418 is an answer like any other.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool networkError = reply->error() != QNetworkReply::NoError && status <= 0;
    const bool brokenOff = status == 200 && reply->error() != QNetworkReply::NoError;
    const QString target = downloadFile(m_settings.folder, m_part);
    QFile::remove(target);
    if (status != 200 || brokenOff) {
        nextOr(brokenOff ? int(ErrorCode::Unreachable) : failureCode(status, networkError));
        return;
    }
    // A move, not a copy: the partial file is in the same private folder.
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
        report(Failure{ErrorCode::NotWritten});
}

// Ends the current attempt early: with the next server when the fault was
// that server's, at once when it is this computer's (its disk would fail
// the backup's bytes the same way).
void Downloader::endAt(QNetworkReply* reply, int code, bool tryNext)
{
    m_finished = true;
    m_written = 0;
    m_file.reset();
    reply->abort();
    if (tryNext)
        nextOr(code);
    else
        report(Failure{code});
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
