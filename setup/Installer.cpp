// Installing a runtime part from the setup page: download, digest check,
// extraction and stamp. The network is asynchronous on the main thread;
// hashing and extraction run on a worker thread and come back with a queued
// invocation, so the window keeps responding and Model is only touched on
// the main thread.

#include "Installer.h"

#include "Digest.h"
#include "Extract.h"

#include "model/Baked.h"
#include "model/Model.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString nameInTexts(const QString& part)
{
    return part == QLatin1String("python") ? QStringLiteral("Python") : QStringLiteral("the libraries");
}

QString megabytes(double bytes)
{
    return QString::asprintf("%.1f", bytes / 1000000.0);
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
    const int folder = ::open(QFile::encodeName(QFileInfo(stamp).path()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = folder >= 0 && ::fsync(folder) == 0 && ok;
    if (folder >= 0)
        ::close(folder);
    return ok;
}

// The installation's last step, on the main thread.
void finish(Model& model, int code)
{
    model.setBusy(false);
    model.setStatus(QString());
    model.setError(code ? QStringLiteral("Error %1").arg(code) : QString());
    model.showNative();
}

// Checks and unpacks a finished download; runs on a worker thread and
// touches the model only through queued calls.
void unpack(Model* model, const QString& file, const QString& part, const QString& sha, const QString& folder,
            const QString& stamp)
{
    int code = 0;
    if (sha256Hex(file) != sha) {
        code = 133;
    } else {
        QMetaObject::invokeMethod(
            model,
            [model, part] {
                model->setStatus(QStringLiteral("Installing %1...").arg(nameInTexts(part)));
                model->showNative();
            },
            Qt::QueuedConnection);
        QDir().mkpath(folder);
        code = extractZip(file, folder) ? 0 : 134;
        if (code == 0)
            makeStamp(stamp);
    }
    QFile::remove(file);
    QMetaObject::invokeMethod(model, [model, code] { finish(*model, code); }, Qt::QueuedConnection);
}

}  // namespace

InstallSettings InstallSettings::baked()
{
    return InstallSettings{Downloader::baked(), QString::fromUtf8(Baked::pythonSha), QString::fromUtf8(Baked::libsSha),
                           QString::fromUtf8(Baked::pythonVersion)};
}

InstallSettings& InstallSettings::active()
{
    static InstallSettings settings = baked();
    return settings;
}

QString downloadFolder(const QString& root)
{
    return root + QStringLiteral("/downloads");
}

QString installFolder(const QString& runtime, const QString& part, const QString& pythonVersion)
{
    if (part == QLatin1String("python"))
        return runtime;
    return runtime + QStringLiteral("/lib/python") + pythonVersion + QStringLiteral("/site-packages");
}

QString downloadingStatus(const QString& part, double written, double expected)
{
    if (expected > 0)
        return QStringLiteral("Downloading %1... %2 of %3 MB")
            .arg(nameInTexts(part), megabytes(written), megabytes(expected));
    return QStringLiteral("Downloading %1... %2 MB").arg(nameInTexts(part), megabytes(written));
}

void Model::install(const QString& part)
{
    if (m_busy)
        return;  // one installation at a time
    setBusy(true);
    setError(QString());
    setStatus(QStringLiteral("Downloading %1...").arg(nameInTexts(part)));
    showNative();

    InstallSettings settings = InstallSettings::active();
    if (settings.download.folder.isEmpty())
        settings.download.folder = downloadFolder(m_root);
    const QString sha = settings.sha(part);
    const QString folder = installFolder(runtime(), part, settings.pythonVersion);
    const QString stampFile = stamp(part == QLatin1String("python") ? part : QStringLiteral("libs"), sha);

    // The downloader reports on this thread and deletes itself afterwards.
    auto* downloader = new Downloader(
        part,
        [this, part, sha, folder, stampFile](const Downloader::Result& result) {
            if (const auto* failure = std::get_if<Downloader::Failure>(&result)) {
                finish(*this, failure->code);
                return;
            }
            const QString file = std::get<QString>(result);
            QThreadPool::globalInstance()->start(
                [this, file, part, sha, folder, stampFile] { unpack(this, file, part, sha, folder, stampFile); });
        },
        [this, part](double written, double expected) {
            setStatus(downloadingStatus(part, written, expected));
            showNative();
        },
        settings.download);
    downloader->start();
}
