// Unpacking the maker's libraries archive by the installer against
// `bsdtar -xf` of the same archive into the same kind of folder, in the same
// run. Prints both times and their ratio (ours / bsdtar's; the target is at
// most 1.2).

#include "bench/BestOf.h"
#include "setup/Extract.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int rounds = 5;

// A fresh folder for each round of one side, made before any round is timed.
QStringList roundFolders(const QString& base)
{
    QStringList folders;
    for (int i = 0; i < rounds; ++i) {
        folders << base + QStringLiteral("/%1").arg(i);
        QDir().mkpath(folders.last());
    }
    return folders;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (QStandardPaths::findExecutable("bsdtar").isEmpty()) {
        std::printf("extract: skipped, bsdtar is not installed (Debian package libarchive-tools)\n");
        return 0;
    }
    QTemporaryDir dir;
    QProcess maker;
    maker.setWorkingDirectory(ORVIK_SOURCE_DIR);
    maker.start("/usr/bin/python3", {"-m", "maker", "runtime", "--out", dir.filePath("release")});
    if (!maker.waitForFinished(120000) || maker.exitCode() != 0) {
        std::fprintf(stderr, "packing the libraries failed\n");
        return 1;
    }
    const QStringList found = QDir(dir.filePath("release")).entryList({"runtime-*-libs-*.zip"}, QDir::Files);
    if (found.isEmpty())
        return 1;
    const QString archive = dir.filePath("release/" + found.first());

    const QStringList ourFolders = roundFolders(dir.filePath("ours"));
    const QStringList theirFolders = roundFolders(dir.filePath("bsdtar"));
    const double ours = bestSeconds(rounds, [&](int round) { return extractZip(archive, ourFolders[round]); });
    const double theirs = bestSeconds(rounds, [&](int round) {
        QProcess bsdtar;
        bsdtar.start("bsdtar", {"-xf", archive, "-C", theirFolders[round]});
        return bsdtar.waitForFinished(120000) && bsdtar.exitCode() == 0;
    });
    if (ours < 0 || theirs < 0) {
        std::fprintf(stderr, "an extraction failed\n");
        return 1;
    }
    std::printf("extract libraries (%lld bytes): installer %.3f s, bsdtar -xf %.3f s, ratio %.2f (target <= 1.20)\n",
                QFileInfo(archive).size(), ours, theirs, ours / theirs);
    std::printf("RESULT {\"name\": \"install: extract the libraries\", \"ours\": %.4f, \"anchor\": %.4f, "
                "\"unit\": \"s\", \"ratio\": %.3f, \"target\": \"<= 1.2\"}\n",
                ours, theirs, ours / theirs);
    return 0;
}
