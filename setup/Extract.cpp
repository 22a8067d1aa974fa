#include "Extract.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Path = std::vector<std::string>;

// Inflating is most of an extraction's time: readers on separate threads,
// each with its share of the members, keep more than one core busy.
constexpr unsigned maxShares = 4;

// A file descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) { }
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The parts of a "/"-separated name, empty ones included.
Path parts(const std::string& text)
{
    Path out;
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find('/', from);
        if (to == std::string::npos)
            to = text.size();
        out.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return out;
}

// The components of a member's name, or false when the name is empty,
// absolute or climbs with "..". Empty and "." components are dropped.
bool split(const char* name, Path& out)
{
    out.clear();
    if (!name || !*name || name[0] == '/')
        return false;
    for (const std::string& part : parts(name)) {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            out.push_back(part);
    }
    return !out.empty();
}

// Which of `shares` readers unpacks the member at `path`.
unsigned shareOf(const Path& path, unsigned shares)
{
    std::string joined;
    for (const std::string& part : path)
        joined.append(part).push_back('/');
    return unsigned(std::hash<std::string>{}(joined) % shares);
}

// Whether a link at `where` pointing at `target` stays inside the folder.
// Only leading ".." steps are allowed: they climb through the link's own
// parents, which are real folders, while a ".." after a name could climb
// out of wherever another link leads.
bool staysInside(const Path& where, const char* target)
{
    if (!target || !*target || target[0] == '/')
        return false;
    size_t depth = where.size() - 1;  // folders above the link, inside the destination
    bool descended = false;
    for (const std::string& part : parts(target)) {
        if (part == "..") {
            if (descended || depth == 0)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
    }
    return true;
}

// Opens (making it when missing) one folder below `parent`, never through a link.
int openFolder(int parent, const std::string& name)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.c_str(), flags);
    // Another share may make the same folder in between.
    if (fd < 0 && errno == ENOENT && (::mkdirat(parent, name.c_str(), 0700) == 0 || errno == EEXIST))
        fd = ::openat(parent, name.c_str(), flags);
    return fd;
}

// Removes what stands at a name so that a new file or link can take its
// place; a folder is never removed.
bool clear(int parent, const std::string& name)
{
    return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
}

// The process's file mode creation mask. Linux reports it without changing
// it; elsewhere it is read by setting it twice, which is brief but not
// safe against another thread creating a file at that moment.
mode_t processUmask()
{
    if (QFile status(QStringLiteral("/proc/self/status")); status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask & 0777);
            }
        }
    }
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

class Extraction {
public:
    // Members get the archive's permission bits less the umask, and never
    // write access for group or others: the runtime runs as this user's
    // programs, and no one else may change them.
    Extraction(int root, mode_t umask) : m_root(root), m_allowed(0777 & ~(umask | 022)) { }

    bool member(archive* in, archive_entry* entry)
    {
        Path path;
        if (!split(archive_entry_pathname(entry), path) || archive_entry_hardlink(entry))
            return false;
        const int parent = folder(Path(path.begin(), path.end() - 1));
        if (parent < 0)
            return false;
        const std::string& name = path.back();
        const mode_t mode = archive_entry_perm(entry) & m_allowed;
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
            Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The owner keeps full access so that the folder's members can still be written.
            return fd.get() >= 0 && ::fchmod(fd.get(), mode | S_IRWXU) == 0;
        }
        case AE_IFREG: {
            if (!clear(parent, name))
                return false;
            Fd fd(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
            return fd.get() >= 0 && data(in, fd.get(), size) && ::fchmod(fd.get(), mode) == 0 && flushed(fd.get());
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            return staysInside(path, target) && clear(parent, name) && ::symlinkat(target, parent, name.c_str()) == 0;
        }
        default: return false;  // devices, pipes, sockets
        }
    }

    // Everything this share wrote reaches the disk. On Linux the caller's
    // one flush of the whole file system covers it; elsewhere each file was
    // flushed as it was written, and the folders that name them are
    // flushed here.
    bool flushFolders()
    {
#ifdef __linux__
        return true;
#else
        for (const Path& path : m_folders) {
            Fd fd(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
            for (const std::string& name : path)
                fd.reset(fd.get() >= 0 ? openFolder(fd.get(), name) : -1);
            if (fd.get() < 0 || ::fsync(fd.get()) != 0)
                return false;
        }
        return true;
#endif
    }

private:
    static bool flushed([[maybe_unused]] int fd)
    {
#ifdef __linux__
        // Writing back starts now, while the rest is unpacked, so that the
        // closing flush finds little left to do.
        return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 || errno == ENOSYS;
#else
        return ::fsync(fd) == 0;
#endif
    }

    // The folder at `path` below the root, made where missing; -1 when it
    // cannot be made or a component is not a real folder.
    int folder(const Path& path)
    {
#ifndef __linux__
        m_folders.insert(path);
#endif
        if (path.empty())
            return m_root;
        if (m_cached.get() >= 0 && path == m_cachedPath)
            return m_cached.get();
        Fd current(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
        for (const std::string& name : path) {
            const int next = openFolder(current.get(), name);
            if (next < 0)
                return -1;
            current.reset(next);
        }
        m_cachedPath = path;
        m_cached.reset(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
        return m_cached.get();
    }

    // Writes a member's data: no more than `limit` bytes when its headers
    // give a size (-1: they do not). The reader compares the sizes only
    // after the last byte, and a small size over data that inflate far
    // beyond it would fill the disk before that.
    static bool data(archive* in, int fd, la_int64_t limit)
    {
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(in, &block, &size, &offset);
            if (r == ARCHIVE_EOF)
                return true;
            if (r != ARCHIVE_OK)
                return false;  // damage, a checksum that does not match, an encrypted member
            if (limit >= 0 && (offset < 0 || offset > limit || la_int64_t(size) > limit - offset))
                return false;  // more data than the headers say
            const char* bytes = static_cast<const char*>(block);
            while (size > 0) {
                const ssize_t n = ::pwrite(fd, bytes, size, offset);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                bytes += n;
                size -= size_t(n);
                offset += n;
            }
        }
    }

    const int m_root;
    const mode_t m_allowed;
#ifndef __linux__
    std::set<Path> m_folders;
#endif
    Path m_cachedPath;
    Fd m_cached;
};

// Unpacks one share of the archive: the members whose normalised name
// hashes to `share` of `shares`, in archive order, with a reader of its
// own. A name given twice always falls in one share, so the later member
// still comes last; members of different shares can only meet where one
// names a folder the other is or holds, and that is refused in either
// order. The first failure anywhere stops every share.
void extractShare(const QByteArray& archivePath, Extraction& extraction, unsigned share, unsigned shares,
                  std::atomic<bool>& failed)
{
    archive* in = archive_read_new();
    // The seekable reader takes each member's type and mode from the
    // central directory, where ZIP keeps them, and skips another share's
    // data without inflating it.
    archive_read_support_format_zip_seekable(in);
    bool ok = archive_read_open_filename(in, archivePath.constData(), 1 << 16) == ARCHIVE_OK;
    Path path;
    while (ok && !failed.load(std::memory_order_relaxed)) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF)
            break;
        ok = r == ARCHIVE_OK || r == ARCHIVE_WARN;
        if (ok && split(archive_entry_pathname(entry), path) && shareOf(path, shares) != share)
            continue;
        ok = ok && extraction.member(in, entry);
    }
    archive_read_free(in);
    if (!ok)
        failed = true;
}

}  // namespace

bool extractZip(const QString& archivePath, const QString& destination)
{
    Fd root(::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return false;
    const QByteArray archive = QFile::encodeName(archivePath);
    const mode_t umask = processUmask();
    const unsigned shares = std::clamp(std::thread::hardware_concurrency(), 1u, maxShares);
    std::atomic<bool> failed{false};
    std::vector<std::unique_ptr<Extraction>> extractions;
    for (unsigned share = 0; share < shares; ++share)
        extractions.push_back(std::make_unique<Extraction>(root.get(), umask));
    std::vector<std::thread> helpers;
    for (unsigned share = 1; share < shares; ++share)
        helpers.emplace_back([&, share] { extractShare(archive, *extractions[share], share, shares, failed); });
    extractShare(archive, *extractions[0], 0, shares, failed);
    for (std::thread& helper : helpers)
        helper.join();
    if (failed)
        return false;
    const bool flushed = std::all_of(extractions.begin(), extractions.end(),
                                     [](const std::unique_ptr<Extraction>& e) { return e->flushFolders(); });
#ifdef __linux__
    return flushed && ::syncfs(root.get()) == 0;  // one flush of the file system for every share
#else
    return flushed;
#endif
}
