// SHA-256 of a 200 MB file by the installer against `openssl dgst -sha256`
// on the same file in the same run. Prints both throughputs and their ratio
// (ours / openssl's; the target is at least 0.9).

#include "bench/BestOf.h"
#include "setup/Digest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr qint64 size = 200'000'000;
constexpr int rounds = 5;

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath("200mb.bin");
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, '\0');
        quint32 x = 2463534242u;
        for (qint64 written = 0; written < size; written += block.size()) {
            for (char& c : block) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                c = char(x);
            }
            file.write(block.constData(), std::min<qint64>(block.size(), size - written));
        }
    }

    QString ours, theirs;
    sha256Hex(path);  // the file in the page cache for both
    const double ourTime = bestSeconds(rounds, [&](int) {
        ours = sha256Hex(path);
        return true;
    });
    const double theirTime = bestSeconds(rounds, [&](int) {
        QProcess openssl;
        openssl.start("openssl", {"dgst", "-sha256", "-r", path});
        openssl.waitForFinished(120000);
        theirs = QString::fromLatin1(openssl.readAllStandardOutput()).section(' ', 0, 0);
        return true;
    });
    if (ours != theirs) {
        std::fprintf(stderr, "digests differ: %s / %s\n", qPrintable(ours), qPrintable(theirs));
        return 1;
    }
    const double mb = size / 1e6;
    std::printf("hash 200 MB: installer %.0f MB/s, openssl dgst %.0f MB/s, ratio %.2f (target >= 0.90)\n", mb / ourTime,
                mb / theirTime, theirTime / ourTime);
    std::printf("RESULT {\"name\": \"install: SHA-256 of 200 MB\", \"ours\": %.0f, \"anchor\": %.0f, "
                "\"unit\": \"MB/s\", \"ratio\": %.3f, \"target\": \">= 0.9\"}\n",
                mb / ourTime, mb / theirTime, theirTime / ourTime);
    return 0;
}
