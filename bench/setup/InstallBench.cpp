// Installing each runtime part through the real installer, from the start
// of an installation to its end with the part stamped "Installed" (download
// from the maker's server on loopback, digest, extraction, stamp), against
// curl of the same archive from the same server followed by `bsdtar -xf` of
// it, in the same run (the target is at most 1.3). Also reports each part's
// size, packed and unpacked, beside the 30 MB that a comparable stand-alone
// interpreter's download weighs.

#include "bench/BestOf.h"
#include "setup/Installer.h"
#include "support/Servers.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int rounds = 3;
constexpr double standaloneMegabytes = 30.0;

qint64 bytesBelow(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// Runs the window's own kind of event loop until the installation ends:
// a polling wait would sleep between its rounds, and every queued report
// and every refill of the download's read buffer would wait for it.
bool install(SetupPart part, const InstallSettings& settings, const QString& runtime)
{
    QEventLoop loop;
    bool done = false;
    QString error;
    installPart(part, settings, runtime,
                InstallReport{[](bool) {}, [](const QString&) {}, [&](const QString& line) { error = line; },
                              [&] {
                                  done = true;
                                  loop.quit();
                              }});
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    if (!done)
        loop.exec();
    return done && error.isEmpty();
}

bool fetchAndUnpack(const QString& url, const QString& file, const QString& folder)
{
    QProcess shell;
    shell.start("sh",
                {"-c", "curl -sS --fail --cacert \"$1\" -o \"$2\" \"$3\" && bsdtar -xf \"$2\" -C \"$4\" && rm \"$2\"",
                 "sh", Certs::get().cert("self"), file, url, folder});
    return shell.waitForFinished(300000) && shell.exitCode() == 0;
}

void result(const char* name, double ours, double anchor, const char* unit, const char* target)
{
    std::printf("RESULT {\"name\": \"%s\", \"ours\": %.4f, \"anchor\": %.4f, \"unit\": \"%s\", \"ratio\": %.3f, "
                "\"target\": %s}\n",
                name, ours, anchor, unit, ours / anchor, target);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (QStandardPaths::findExecutable("bsdtar").isEmpty() || QStandardPaths::findExecutable("curl").isEmpty()) {
        std::printf("install: skipped, bsdtar or curl is not installed\n");
        return 0;
    }
    const Packed& packed = Packed::get();
    QTemporaryDir dir;
    auto server = Server::maker(packed.release, dir.filePath("state"), {"--downloads-per-hour", "0"});
    if (packed.pythonSha.isEmpty() || !server) {
        std::fprintf(stderr, "packing the runtime or starting the maker's server failed\n");
        return 1;
    }
    const InstallSettings settings{
        {{server->url()}, Certs::get().der("self"), ORVIK_TEST_PLATFORM, dir.filePath("downloads"), 30000},
        packed.pythonSha,
        packed.libsSha,
        packed.version};
    QDir().mkpath(settings.download.folder);

    for (const SetupPart setupPart : setupParts) {
        const QString part = partWord(setupPart);
        const QString url = server->url() + "/runtime?platform=" ORVIK_TEST_PLATFORM "&part=" + part;
        const double ours = bestSeconds(rounds, [&](int round) {
            return install(setupPart, settings, dir.filePath(QStringLiteral("ours-%1-%2").arg(part).arg(round)));
        });
        const double theirs = bestSeconds(rounds, [&](int round) {
            const QString folder = dir.filePath(QStringLiteral("anchor-%1-%2").arg(part).arg(round));
            QDir().mkpath(folder);
            return fetchAndUnpack(url, dir.filePath("anchor.zip"), folder);
        });
        if (ours < 0 || theirs < 0) {
            std::fprintf(stderr, "installing the %s part failed\n", qPrintable(part));
            return 1;
        }
        const QString zip = setupPart == SetupPart::python ? packed.pythonZip : packed.libsZip;
        const double packedMb = QFileInfo(zip).size() / 1e6;
        const double unpackedMb = bytesBelow(dir.filePath(QStringLiteral("anchor-%1-0").arg(part))) / 1e6;
        std::printf("install %s: installer %.3f s, curl and bsdtar -xf %.3f s, ratio %.2f (target <= 1.30); "
                    "%.1f MB packed, %.1f MB unpacked\n",
                    qPrintable(part), ours, theirs, ours / theirs, packedMb, unpackedMb);
        const QByteArray install = ("install: the " + part + " part, Install to Installed").toUtf8();
        result(install.constData(), ours, theirs, "s", "\"<= 1.3\"");
        const QByteArray packedName = ("runtime: the " + part + " part packed, against a stand-alone 30 MB").toUtf8();
        result(packedName.constData(), packedMb, standaloneMegabytes, "MB", "null");
        const QByteArray unpackedName = ("runtime: the " + part + " part unpacked").toUtf8();
        result(unpackedName.constData(), unpackedMb, packedMb, "MB", "null");
    }
    return 0;
}
