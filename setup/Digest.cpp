#include "Digest.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The hash reads the mapping in steps; a second thread touches every cache
// line up to `readAhead` bytes in front of it. Freshly mapped page-cache
// memory is not in the processor's caches, and the hardware prefetchers stop
// at page boundaries, so hashing straight from the mapping waits on memory
// for most of its time; with the lines already fetched it runs at the speed
// of the hash itself. Small files are not worth a thread.
constexpr size_t step = 64 * 1024;
constexpr size_t readAhead = 4 * 1024 * 1024;
constexpr size_t readAheadFrom = 4 * 1024 * 1024;
constexpr size_t cacheLine = 64;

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

// Touches [0, size) of data in steps, never more than readAhead bytes past
// `hashed`, until the end or until `hashed` reaches it.
void touchAhead(const unsigned char* data, size_t size, const std::atomic<size_t>& hashed)
{
    unsigned sink = 0;
    for (size_t ahead = 0; ahead < size; ahead += step) {
        for (size_t seen = hashed.load(std::memory_order_acquire); ahead >= seen + readAhead;
             seen = hashed.load(std::memory_order_acquire))
            hashed.wait(seen, std::memory_order_acquire);
        const size_t end = std::min(size, ahead + step);
        for (size_t at = ahead; at < end; at += cacheLine)
            sink += data[at];
    }
    asm volatile("" : : "r"(sink));  // the reads must happen
}

bool digest(const unsigned char* data, size_t size, unsigned char* out, unsigned* length)
{
    if (size < readAheadFrom)
        return EVP_Digest(data, size, out, length, EVP_sha256(), nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::atomic<size_t> hashed{0};
    std::thread toucher(touchAhead, data, size, std::cref(hashed));
    for (size_t at = 0; at < size; at += step) {
        ok = ok && EVP_DigestUpdate(context, data + at, std::min(step, size - at));
        hashed.store(std::min(size, at + step), std::memory_order_release);
        hashed.notify_one();
    }
    toucher.join();
    ok = ok && EVP_DigestFinal_ex(context, out, length);
    EVP_MD_CTX_free(context);
    return ok;
}

}  // namespace

QString sha256Hex(const QString& path)
{
    const uchar* data = nullptr;
    size_t size = 0;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st { };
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
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool hashed = digest(data ? data : &empty, size, out, &length);
    if (data)
        ::munmap(const_cast<uchar*>(data), size);
    return hashed ? hex(out, length) : QString();
}
