#include "Digest.h"

#include <QFile>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace {

// Read in blocks that stay in the processor's caches while they are
// hashed: the copy out of the page cache brings each one in, and the hash
// then runs at its own speed.
constexpr size_t block = size_t{256} * 1024;

QString hex(const unsigned char* digest, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray text(qsizetype(length) * 2, '0');
    for (qsizetype i = 0; i < qsizetype(length); ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0xf];
    }
    return QString::fromLatin1(text);
}

// Feeds the whole file to the digest; false when it cannot be read to its end.
bool feed(int fd, EVP_MD_CTX* context)
{
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    std::vector<unsigned char> buffer(block);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !EVP_DigestUpdate(context, buffer.data(), size_t(n)))
            return false;
    }
}

}  // namespace

QString sha256Hex(const QString& path)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // Unreadable counts as empty content.
    if (ok && fd >= 0 && !feed(fd, context))
        ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    if (fd >= 0)
        ::close(fd);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(context, out, &length);
    EVP_MD_CTX_free(context);
    return ok ? hex(out, length) : QString();
}
