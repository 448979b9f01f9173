#include "archive.h"

#include "debug_log.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::Archive {

namespace {

// Archive bytes and entry data move through buffers of this size; no buffer
// of ours is sized by what the archive announces.
constexpr size_t chunk = 64 * 1024;

using Kind = Problem::Kind;

struct Failure {
    Problem problem;
};

[[noreturn]] void fail(Kind kind, const QString& entry = {})
{
    throw Failure { { kind, entry } };
}

// libarchive's own words on why it stopped, for the diagnostics only.
[[noreturn]] void failReading(struct archive* in, const QString& entry = {})
{
    const char* why = archive_error_string(in);
    debugLog(QStringLiteral("archive unreadable: %1").arg(QString::fromUtf8(why ? why : "no reason given")));
    fail(Kind::unreadable, entry);
}

// Hands libarchive what the reader gives, one buffer at a time.
struct Source {
    const Reader& read;
    std::vector<char> buffer = std::vector<char>(chunk);
};

la_ssize_t readSource(struct archive* archive, void* data, const void** out)
{
    auto* source = static_cast<Source*>(data);
    long long n = -1;
    // Nothing may unwind through libarchive's C frames.
    try {
        n = source->read(source->buffer.data(), (long long)source->buffer.size());
    } catch (...) {
        n = -1;
    }
    if (n < 0 || n > (long long)source->buffer.size()) {
        archive_set_error(archive, EIO, "the archive couldn't be read");
        return -1;
    }
    *out = source->buffer.data();
    return la_ssize_t(n);
}

// The entry's path as clean components; refuses absolute paths and "..".
QStringList components(const QByteArray& raw, const QString& shown)
{
    if (raw.startsWith('/'))
        fail(Kind::absolutePath, shown);
    QStringList out;
    for (const QByteArray& part : raw.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            fail(Kind::parentPath, shown);
        out << QString::fromUtf8(part);
    }
    return out;
}

struct Link {
    QStringList path;
    QByteArray target;
    QString shown;
};

// Takes entries from libarchive's reader and writes them itself: libarchive's
// own disk writer resolves names against the working folder, which a
// process-wide chdir would have to move, and our checks decide about every
// entry anyway.
class Unpacker {
public:
    Unpacker(struct archive* in, const QString& folder)
        : in_(in)
        , root_(QFile::encodeName(folder))
    {
    }

    void run()
    {
        struct archive_entry* entry = nullptr;
        for (;;) {
            const int status = archive_read_next_header(in_, &entry);
            if (status == ARCHIVE_EOF)
                break;
            // A warning says a name didn't convert to the locale's character
            // set or an extended header had a record we ignore; the entry is
            // still whole, and the checks below judge its name as it came.
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
                failReading(in_);
            take(entry);
        }
        makeLinks();
    }

private:
    void take(struct archive_entry* entry)
    {
        const char* rawName = archive_entry_pathname(entry);
        const QByteArray name(rawName ? rawName : "");
        const QString shown = QString::fromUtf8(name);
        const QStringList path = components(name, shown);
        if (!path.isEmpty())
            refuseThroughLink(path, shown);
        if (archive_entry_hardlink(entry))
            fail(Kind::unsupportedEntry, shown);
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            if (path.isEmpty())
                fail(Kind::collision, shown);
            // A sparse entry grows on disk beyond the bytes that came in.
            if (archive_entry_sparse_count(entry) > 0)
                fail(Kind::unsupportedEntry, shown);
            writeFile(path, shown, archive_entry_perm(entry));
            break;
        case AE_IFDIR:
            if (!path.isEmpty())
                makeFolders(path, shown);
            break;
        case AE_IFLNK: {
            if (path.isEmpty() || linkPaths_.contains(path.join('/')))
                fail(Kind::collision, shown);
            const char* target = archive_entry_symlink(entry);
            links_.push_back({ path, QByteArray(target ? target : ""), shown });
            linkPaths_.insert(path.join('/'));
            break;
        }
        default:
            fail(Kind::unsupportedEntry, shown);
        }
    }

    void refuseThroughLink(const QStringList& path, const QString& shown) const
    {
        QString prefix;
        for (qsizetype i = 0; i < path.size(); ++i) {
            prefix = i == 0 ? path[0] : prefix + '/' + path[i];
            if (linkPaths_.contains(prefix))
                fail(i + 1 < path.size() ? Kind::throughLink : Kind::collision, shown);
        }
    }

    QByteArray full(const QStringList& path) const { return root_ + '/' + QFile::encodeName(path.join('/')); }

    void makeFolders(const QStringList& path, const QString& shown)
    {
        for (qsizetype i = 1; i <= path.size(); ++i) {
            const QByteArray dir = full(path.mid(0, i));
            if (::mkdir(dir.constData(), 0755) == 0)
                continue;
            struct stat st { };
            if (errno != EEXIST || ::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
                fail(errno == EEXIST ? Kind::collision : Kind::writeFailed, shown);
        }
    }

    void writeFile(const QStringList& path, const QString& shown, mode_t mode)
    {
        if (path.size() > 1)
            makeFolders(path.mid(0, path.size() - 1), shown);
        // Read and write for us, execute where the archive says; never more
        // for others, and no set-id bits.
        const mode_t perms = (mode & 0755) | 0600;
        const int fd = ::open(full(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
        if (fd < 0)
            fail(errno == EEXIST ? Kind::collision : Kind::writeFailed, shown);
        bool written = true;
        la_ssize_t n = 0;
        while (written && (n = archive_read_data(in_, buffer_.data(), buffer_.size())) > 0)
            written = writeAll(fd, buffer_.data(), size_t(n));
        written = ::close(fd) == 0 && written;
        if (n < 0)
            failReading(in_, shown);
        if (!written)
            fail(Kind::writeFailed, shown);
        // The creation mode went through the umask.
        if (::chmod(full(path).constData(), perms) != 0)
            fail(Kind::writeFailed, shown);
    }

    static bool writeAll(int fd, const char* p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    // Every link must stay inside the folder when followed, without passing
    // through another link of the archive (whose own target would change
    // what ".." means after it).
    void makeLinks()
    {
        for (const Link& link : links_) {
            if (link.target.isEmpty())
                fail(Kind::linkOutside, link.shown);
            if (link.target.startsWith('/'))
                fail(Kind::linkOutside, link.shown);
            QStringList at = link.path.mid(0, link.path.size() - 1);
            const QList<QByteArray> parts = link.target.split('/');
            for (qsizetype i = 0; i < parts.size(); ++i) {
                const QByteArray& part = parts[i];
                if (part.isEmpty() || part == ".")
                    continue;
                if (part == "..") {
                    if (at.isEmpty())
                        fail(Kind::linkOutside, link.shown);
                    at.removeLast();
                    continue;
                }
                at << QString::fromUtf8(part);
                if (i + 1 < parts.size() && linkPaths_.contains(at.join('/')))
                    fail(Kind::throughLink, link.shown);
            }
        }
        for (const Link& link : links_) {
            if (link.path.size() > 1)
                makeFolders(link.path.mid(0, link.path.size() - 1), link.shown);
            if (::symlink(link.target.constData(), full(link.path).constData()) != 0)
                fail(errno == EEXIST ? Kind::collision : Kind::writeFailed, link.shown);
        }
    }

    struct archive* in_;
    QByteArray root_;
    std::vector<char> buffer_ = std::vector<char>(chunk);
    std::vector<Link> links_;
    QSet<QString> linkPaths_;
};

} // namespace

std::optional<Problem> unpack(const Reader& read, const QString& folder)
{
    const std::unique_ptr<struct archive, int (*)(struct archive*)> in(archive_read_new(), archive_read_free);
    if (!in)
        return Problem { Kind::unreadable, {} };
    // Tar, plain or gzip-compressed, and nothing else: every other format
    // and filter is code an update never needs.
    // (A warning from the gzip filter means libarchive runs the gzip program
    // in place of a zlib it was built without: slower, still right.)
    if (archive_read_support_filter_gzip(in.get()) == ARCHIVE_FATAL
        || archive_read_support_format_tar(in.get()) != ARCHIVE_OK)
        return Problem { Kind::unreadable, {} };
    Source source { read };
    try {
        if (archive_read_open(in.get(), &source, nullptr, readSource, nullptr) != ARCHIVE_OK)
            failReading(in.get());
        Unpacker(in.get(), folder).run();
    } catch (const Failure& f) {
        return f.problem;
    }
    return std::nullopt;
}

std::optional<Problem> unpackFile(const QString& archivePath, const QString& folder)
{
    const int fd = ::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Problem { Kind::unreadable, {} };
    const Reader read = [fd](char* data, long long size) -> long long {
        for (;;) {
            const ssize_t n = ::read(fd, data, size_t(size));
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    };
    auto problem = unpack(read, folder);
    ::close(fd);
    return problem;
}

} // namespace platform::Archive
