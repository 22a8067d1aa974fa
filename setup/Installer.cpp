// Installing a runtime part: download, digest check, extraction and stamp.
// The network is asynchronous on the calling thread; hashing and extraction
// run on a worker thread and come back with a queued invocation, so the
// window keeps responding and every report arrives on the calling thread.

#include "Installer.h"

#include "Digest.h"
#include "Extract.h"
#include "Prerequisites.h"

#include "protocol/ErrorCode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString megabytes(double bytes)
{
    return QString::asprintf("%.1f", bytes / 1000000.0);
}

// Flushes a folder's entries: names made, renamed or removed in it.
bool flushFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Creates the empty stamp file and flushes it and the folder that names
// it: the unpacked files are on the disk already, and the stamp must not
// reach it before them, nor be lost after the page said "Installed".
bool makeStamp(const QString& stamp)
{
    const QByteArray path = QFile::encodeName(stamp);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return flushFolder(QFileInfo(stamp).path()) && ok;
}

// Removes whatever stands at a path: a folder with all it holds, or a file
// or link alone (a link to a folder is never followed into it).
bool removeTree(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

// Puts the complete tree at `fresh` in the place of `folder`. Where the
// file system can swap two names in one step the old tree is never gone
// before the new one stands; elsewhere it steps aside first and comes back
// if the new tree cannot take its name. The old tree is left at `fresh`
// or `aside`.
bool moveIntoPlace(const QString& fresh, const QString& folder, const QString& aside)
{
    const QByteArray from = QFile::encodeName(fresh), to = QFile::encodeName(folder);
#ifdef __linux__
    // The swap fails when there is no folder yet, or where the file system lacks it.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
        return true;
#endif
    const QByteArray old = QFile::encodeName(aside);
    const bool moved = ::rename(to.constData(), old.constData()) == 0;
    if (!moved && errno != ENOENT)
        return false;
    if (::rename(from.constData(), to.constData()) == 0)
        return true;
    if (moved)
        ::rename(old.constData(), to.constData());
    return false;
}

// Unpacks the runtime's archive beside the runtime folder and, once it is
// complete, replaces the folder as a whole: what an older runtime left
// (its pyvenv.cfg, modules, the stamps) would otherwise steer the new
// interpreter. The libraries go with the old folder and must be installed
// again. A failure leaves the old runtime as it was.
bool replaceRuntime(const QString& archive, const QString& runtime)
{
    const QString fresh = runtime + QStringLiteral(".new"), aside = runtime + QStringLiteral(".old");
    // Leftovers of an attempt cut short; unpacking over them would keep
    // what they hold.
    if (!removeTree(fresh) || !removeTree(aside))
        return false;
    if (!QDir().mkpath(fresh) || !extractZip(archive, fresh) || !moveIntoPlace(fresh, runtime, aside)) {
        removeTree(fresh);
        return false;
    }
    // The new name reaches the disk before the stamp made in it.
    const bool ok = flushFolder(QFileInfo(runtime).path());
    removeTree(fresh);
    removeTree(aside);
    return ok;
}

// One installation on its way, on the calling thread: the worker's results
// are queued to it, and it goes once it has reported its end.
class Installation : public QObject {
public:
    Installation(SetupPart part, const QString& sha, const QString& folder, const QString& stamp, InstallReport report)
        : m_part(part)
        , m_sha(sha)
        , m_folder(folder)
        , m_stamp(stamp)
        , m_report(std::move(report))
    {
    }

    void start(const Downloader::Settings& download)
    {
        m_report.busy(true);
        m_report.error(QString());
        m_report.status(QStringLiteral("Downloading %1...").arg(partInTexts(m_part)));
        // The downloader reports on this thread and deletes itself afterwards.
        auto* downloader = new Downloader(
            partWord(m_part),
            [this](const Downloader::Result& result) {
                if (const auto* failure = std::get_if<Downloader::Failure>(&result)) {
                    finish(failure->code);
                    return;
                }
                QThreadPool::globalInstance()->start([this, file = std::get<QString>(result)] { unpack(file); });
            },
            [this](double written, double expected) {
                m_report.status(downloadingStatus(partWord(m_part), written, expected));
            },
            download);
        downloader->start();
    }

private:
    // Checks and unpacks a finished download; runs on a worker thread and
    // reports only through queued calls.
    void unpack(const QString& file)
    {
        int code = 0;
        if (sha256Hex(file) != m_sha) {
            code = ErrorCode::BadArchive;
        } else {
            QMetaObject::invokeMethod(
                this, [this] { m_report.status(QStringLiteral("Installing %1...").arg(partInTexts(m_part))); },
                Qt::QueuedConnection);
            bool unpacked = false;
            if (m_part == SetupPart::python) {
                unpacked = replaceRuntime(file, m_folder);
            } else {
                QDir().mkpath(m_folder);
                unpacked = extractZip(file, m_folder);
            }
            // A part whose stamp cannot be written or flushed is not installed.
            code = unpacked && makeStamp(m_stamp) ? 0 : int(ErrorCode::NotWritten);
        }
        QFile::remove(file);
        QMetaObject::invokeMethod(
            this, [this, code] { finish(code); }, Qt::QueuedConnection);
    }

    // The installation's last step, on the calling thread.
    void finish(int code)
    {
        m_report.error(code ? ErrorCode::text(code) : QString());
        m_report.status(QString());
        m_report.busy(false);
        m_report.done();
        deleteLater();
    }

    const SetupPart m_part;
    const QString m_sha;
    const QString m_folder;  // the runtime folder it replaces, or the folder it is unpacked into
    const QString m_stamp;
    const InstallReport m_report;
};

}  // namespace

void installPart(SetupPart part, const InstallSettings& settings, const QString& runtime, InstallReport report)
{
    const QString sha = settings.sha(part);
    auto* installation = new Installation(part, sha, installFolder(runtime, part, settings.pythonVersion),
                                          stampFile(runtime, partWord(part), sha), std::move(report));
    installation->start(settings.download);
}

QString downloadFolder(const QString& root)
{
    return root + QStringLiteral("/downloads");
}

QString installFolder(const QString& runtime, SetupPart part, const QString& pythonVersion)
{
    if (part == SetupPart::python)
        return runtime;
    return runtime + QStringLiteral("/lib/python") + pythonVersion + QStringLiteral("/site-packages");
}

QString downloadingStatus(const QString& part, double written, double expected)
{
    const QString name = partInTexts(partNamed(part).value_or(SetupPart::libs));
    if (expected > 0)
        return QStringLiteral("Downloading %1... %2 of %3 MB").arg(name, megabytes(written), megabytes(expected));
    return QStringLiteral("Downloading %1... %2 MB").arg(name, megabytes(written));
}
