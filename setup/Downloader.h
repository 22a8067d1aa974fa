#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <variant>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryFile;

// Fetches one runtime part's archive over HTTPS into the download file,
// trying the servers in order until one delivers, and reports exactly once:
// the file, or a Failure with its error code. A server addressed by an IP
// address is accepted only when it presents the pinned certificate,
// byte for byte; a named server goes through the standard verification.
//
// Lives on the thread that starts it (the main thread: the network is
// asynchronous) and deletes itself once it has reported.
class Downloader : public QObject {
    Q_OBJECT

public:
    struct Failure {
        int code = 0;
        bool operator==(const Failure&) const = default;
    };
    // The download file's path, or why there is none.
    using Result = std::variant<QString, Failure>;
    using Done = std::function<void(const Result&)>;
    using Progress = std::function<void(double written, double expected)>;

    // How long a transfer may stand still before its attempt counts as a
    // failed connection; Qt has no default of its own for this.
    static constexpr int stallTimeout = 60000;
    // How much of an answer Qt holds before the downloader takes it: the
    // host's memory stays this small whatever the size of the download.
    static constexpr qint64 readBuffer = 1 << 20;

    // Where and how to download: the build's settings, or a test's own.
    struct Settings {
        QStringList servers;  // base URLs, tried in this order
        QByteArray pinned;    // DER bytes of the certificate an address must present; none: no address is accepted
        QString platform;     // the platform word of the request
        QString folder;       // where the download file goes: a folder only this user can reach
        int stallMs = stallTimeout;
        qint64 capBytes = 0;  // a body larger than this cannot be the archive
    };

    // The download file of a part: "orvik-" + part + ".zip" in folder.
    static QString downloadFile(const QString& folder, const QString& part);
    // What a declared length says before any byte is written: 0 when it
    // may be the archive, otherwise the code that ends the download (133
    // past the cap, 134 past the folder's free space; -1: not declared).
    static int refusedLength(qint64 declared, qint64 cap, qint64 free);
    // Whether an answer came with an HTTP status, and the code an attempt
    // that ended without delivering gives: 124 for 429, 132 for any other
    // status (0: none) when one arrived, 131 when the connection failed
    // before one did, 132 for an answer that was not HTTP.
    static int failureCode(int status, bool networkError);
    // Whether a URL host is an address (numbers, "." and ":" only) rather than a name.
    static bool isAddress(const QString& host);
    // Names under .test, .invalid and .example: never looked up.
    static bool isSpecialUse(const QString& host);

    Downloader(const QString& part, Done done, Progress progress, Settings settings);
    ~Downloader() override;

    // Begins the download from the first server; call once.
    void start();

private:
    void attempt();
    // What the current reply brings: its headers, the body's bytes as they
    // arrive, and its end.
    void onHeaders(QNetworkReply* reply);
    void onBody(QNetworkReply* reply);
    void onFinished(QNetworkReply* reply);
    void nextOr(int code);
    void endAt(QNetworkReply* reply, int code, bool tryNext);
    void clearLeftovers() const;
    void report(const Result& result);
    bool acceptable(QNetworkReply* reply) const;

    const QString m_part;
    const Done m_done;
    const Progress m_progress;
    const Settings m_settings;

    bool m_finished = false;
    int m_index = 0;
    qint64 m_written = 0;
    bool m_reported = false;
    QPointer<QNetworkReply> m_current;
    QNetworkAccessManager* m_session = nullptr;
    std::unique_ptr<QTemporaryFile> m_file;  // the current attempt's bytes as they arrive
};
