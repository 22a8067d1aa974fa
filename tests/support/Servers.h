#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

// One HTTPS server on 127.0.0.1 for one test: net_doubles.py in one mode,
// or the maker's own server. Stopped when it goes.
class Server {
public:
    // net_doubles.py serve with this mode ("ok", "status:404", ...).
    static std::unique_ptr<Server> double_(const QString& mode, const QString& body = QString(),
                                           const QString& certStem = QStringLiteral("self"));
    // python3 -m maker serve for a release folder.
    static std::unique_ptr<Server> maker(const QString& release, const QString& state, const QStringList& extra = {});
    // A base URL on which nothing listens.
    static QString unreachable();

    ~Server();
    QString url(const QString& host = QStringLiteral("127.0.0.1")) const;
    // The request paths it was asked for (net_doubles.py only).
    QStringList requests() const;
    // What it wrote on standard error so far (the maker logs requests there).
    QString log();

private:
    Server() = default;
    bool launch(const QStringList& arguments);

    QProcess m_process;
    int m_port = 0;
    QString m_log;
    QString m_err;
};

// The certificates of net_doubles.py certs, made once per test program.
struct Certs {
    static const Certs& get();
    QString folder;
    QString cert(const QString& stem) const { return folder + "/" + stem + "-cert.pem"; }
    QString key(const QString& stem) const { return folder + "/" + stem + "-key.pem"; }
    QString ca() const { return folder + "/ca.pem"; }
    QByteArray pem(const QString& stem) const;
    // The certificate's DER bytes, as a download pins them.
    QByteArray der(const QString& stem) const;
};

// The two archives of the maker's runtime packer, packed once per program.
struct Packed {
    QString release;
    QString pythonSha, libsSha, version;
    QString pythonZip, libsZip;

    static const Packed& get();
};

// A temporary folder that lives as long as the test program.
QString programFolder();
// Runs a program to its end within the time limit; its standard output, or
// none when it failed.
std::optional<QString> run(const QString& program, const QStringList& arguments, int ms = 60000);
QByteArray readBytes(const QString& file);
void writeBytes(const QString& file, const QByteArray& bytes);
// Every path under a folder, relative to it, sorted.
QStringList tree(const QString& folder);
// Spins the event loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()>& condition, int ms = 20000);
