#include "Digest.h"

#include <QFile>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString hex(const unsigned char* digest, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray text(int(length) * 2, '0');
    for (unsigned i = 0; i < length; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0xf];
    }
    return QString::fromLatin1(text);
}

}  // namespace

QString sha256Hex(const QString& path)
{
    const uchar* data = nullptr;
    size_t size = 0;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
        int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
        flags |= MAP_POPULATE;  // the pages up front: one fault per page costs more than the hashing
#endif
        void* mapped = ::mmap(nullptr, size_t(st.st_size), PROT_READ, flags, fd, 0);
        if (mapped != MAP_FAILED) {
            data = static_cast<const uchar*>(mapped);
            size = size_t(st.st_size);
        }
    }
    if (fd >= 0)
        ::close(fd);
    // Unreadable counts as empty content.
    static const unsigned char empty = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool hashed = EVP_Digest(data ? data : &empty, size, digest, &length, EVP_sha256(), nullptr);
    if (data)
        ::munmap(const_cast<uchar*>(data), size);
    return hashed ? hex(digest, length) : QString();
}
