/*
 * Runs the Python helpers of the tests, either to their end or as servers that live as long as
 * their Server object. Both ways start the process through inRepository(). A server is usable once
 * launch() has read its port, and the factories return null when that fails. Certificates and
 * packed archives are costly, so they are made on first use, kept in function statics and written
 * under programFolder(), where the request logs go as well.
 */
#include "support/Servers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTest>

namespace {

const QString script = QStringLiteral(ORVIK_SOURCE_DIR "/tests/support/net_doubles.py");

// Started in the repository, with its packages (the maker) and the test
// helpers importable, as every Python helper of the tests expects.
void inRepository(QProcess& process)
{
    process.setWorkingDirectory(QStringLiteral(ORVIK_SOURCE_DIR));
    // Copies the environment as it is now, a Sandbox's HOME included, and replaces only
    // PYTHONPATH.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PYTHONPATH"),
                       QStringLiteral(ORVIK_SOURCE_DIR ":" ORVIK_SOURCE_DIR "/tests/support"));
    process.setProcessEnvironment(environment);
}

}  // namespace

QString programFolder()
{
    static QTemporaryDir* dir = new QTemporaryDir;  // lives to the end of the program
    return dir->path();
}

// None stands for a program that did not start, ran out of time, crashed or exited with a non-zero
// code; an empty string is a success that printed nothing.
std::optional<QString> run(const QString& program, const QStringList& arguments, int ms)
{
    QProcess process;
    inRepository(process);
    process.start(program, arguments);
    if (!process.waitForFinished(ms)) {
        process.kill();
        process.waitForFinished(5000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

QByteArray readBytes(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

QStringList tree(const QString& folder)
{
    QStringList out;
    // Folders are entries of their own, and hidden files and dangling links are listed too, so
    // that a leftover of such a kind shows in a comparison.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    // The iterator promises no order, and callers need lists they can compare.
    out.sort();
    return out;
}

bool waitFor(const std::function<bool()>& condition, int ms)
{
    return QTest::qWaitFor(condition, ms);
}

const Certs& Certs::get()
{
    static const Certs certs = [] {
        Certs made{programFolder() + "/certs"};
        run(ORVIK_TEST_PYTHON, {script, "certs", made.folder});
        return made;
    }();
    return certs;
}

QByteArray Certs::pem(const QString& stem) const
{
    return readBytes(cert(stem));
}

// Decodes the PEM text and encodes its first certificate again; a missing file gives empty bytes.
QByteArray Certs::der(const QString& stem) const
{
    return QSslCertificate(pem(stem)).toDer();
}

std::unique_ptr<Server> Server::double_(const QString& mode, const QString& body, const QString& certStem)
{
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<Server> server(new Server);
    static int count = 0;
    // The count gives each double a log of its own, requests-1.log for the first, so requests()
    // does not mix two servers.
    server->m_log = programFolder() + QStringLiteral("/requests-%1.log").arg(++count);
    const Certs& certs = Certs::get();
    QStringList arguments{script,   "serve", "--cert", certs.cert(certStem), "--key", certs.key(certStem),
                          "--mode", mode,    "--log",  server->m_log};
    if (!body.isEmpty())
        arguments << "--body" << body;
    if (!server->launch(arguments))
        return nullptr;
    return server;
}

std::unique_ptr<Server> Server::maker(const QString& release, const QString& state, const QStringList& extra)
{
    std::unique_ptr<Server> server(new Server);
    const Certs& certs = Certs::get();
    // Port 0 leaves the choice of a free port to the system; launch() then learns which one it
    // was.
    QStringList arguments{"-m",     "maker", "serve",     "--cert", certs.cert("self"), "--key", certs.key("self"),
                          "--port", "0",     "--release", release,  "--state",          state};
    arguments << extra;
    if (!server->launch(arguments))
        return nullptr;
    return server;
}

// The server's first line on standard output must be its port. The line may arrive in pieces, so
// the loop waits until it is whole, the process ends or 15 seconds in all have passed. Text that
// is not a number, an empty line included, converts to 0 and counts as a failed start.
bool Server::launch(const QStringList& arguments)
{
    inRepository(m_process);
    m_process.start(ORVIK_TEST_PYTHON, arguments);
    QDeadlineTimer deadline(15000);
    while (!m_process.canReadLine() && !deadline.hasExpired()) {
        if (!m_process.waitForReadyRead(int(deadline.remainingTime())))
            break;
    }
    m_port = m_process.readLine().trimmed().toInt();
    return m_port > 0;
}

QString Server::unreachable()
{
    // A port that was free a moment ago, with nothing listening on it now.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    // Read before close(), after which the probe no longer knows its port.
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

Server::~Server()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

QString Server::url(const QString& host) const
{
    return QStringLiteral("https://%1:%2").arg(host).arg(m_port);
}

QStringList Server::requests() const
{
    return QString::fromUtf8(readBytes(m_log)).split('\n', Qt::SkipEmptyParts);
}

QString Server::log()
{
    // Reading drains the process's buffer, so the text is gathered in m_err and a later call still
    // returns all of it.
    m_err += QString::fromUtf8(m_process.readAllStandardError());
    return m_err;
}

const Packed& Packed::get()
{
    static const Packed packed = [] {
        Packed p;
        p.release = programFolder() + "/release";
        const std::optional<QString> out =
            run(ORVIK_TEST_PYTHON, {"-m", "maker", "runtime", "--out", p.release, "--platform", ORVIK_TEST_PLATFORM},
                120000);
        // section('=', 1) takes everything after the first '=', so a line
        // ORVIK_PYTHON_VERSION=3.13 gives 3.13. When the packer failed there is no line to match,
        // and the three strings stay empty.
        for (const QString& line : out.value_or(QString()).split('\n')) {
            if (line.startsWith("ORVIK_PYTHON_SHA="))
                p.pythonSha = line.section('=', 1);
            else if (line.startsWith("ORVIK_LIBS_SHA="))
                p.libsSha = line.section('=', 1);
            else if (line.startsWith("ORVIK_PYTHON_VERSION="))
                p.version = line.section('=', 1);
        }
        // The archives' names are not taken from the packer's output but found by pattern, then
        // told apart by the part after the platform.
        for (const QString& name :
             QDir(p.release).entryList({QStringLiteral("runtime-" ORVIK_TEST_PLATFORM "-*.zip")}, QDir::Files)) {
            if (name.contains("-python-"))
                p.pythonZip = p.release + "/" + name;
            else if (name.contains("-libs-"))
                p.libsZip = p.release + "/" + name;
        }
        return p;
    }();
    return packed;
}
