#include "archive.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace platform::Archive {

namespace {

constexpr int block = 512;
// pax records and GNU long names are small; more is no archive we made.
constexpr long long maxMetadata = 64 * 1024;

using Kind = Problem::Kind;

struct Failure {
    Problem problem;
};

[[noreturn]] void fail(Kind kind, const QString& entry = {})
{
    throw Failure { { kind, entry } };
}

class Input {
public:
    explicit Input(const Reader& read)
        : read_(read)
    {
    }

    // Fills exactly `size` bytes; false at a clean end before the first byte.
    bool fill(char* data, long long size)
    {
        long long got = 0;
        while (got < size) {
            const long long n = read_(data + got, size - got);
            if (n < 0)
                fail(Kind::unreadable);
            if (n == 0) {
                if (got == 0)
                    return false;
                fail(Kind::unreadable);
            }
            got += n;
        }
        return true;
    }

    void need(char* data, long long size)
    {
        if (!fill(data, size))
            fail(Kind::unreadable);
    }

    // The content of an entry, padded to whole blocks, handed over in pieces.
    template <typename Sink> void content(long long size, Sink sink)
    {
        std::vector<char> buffer(64 * 1024);
        long long left = (size + block - 1) / block * block;
        long long useful = size;
        while (left > 0) {
            const long long n = std::min<long long>(left, (long long)buffer.size());
            need(buffer.data(), n);
            if (useful > 0)
                sink(buffer.data(), std::min(n, useful));
            useful -= n;
            left -= n;
        }
    }

private:
    const Reader& read_;
};

QByteArray field(const char* header, int offset, int size)
{
    return QByteArray(header + offset, int(strnlen(header + offset, size_t(size))));
}

long long number(const char* header, int offset, int size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(header + offset);
    if (p[0] & 0x80) {
        // Base-256 for sizes beyond the octal field; anything past 2^62 is no
        // file of ours.
        long long v = p[0] & 0x7f;
        for (int i = 1; i < size; ++i) {
            if (v > (1LL << 54))
                fail(Kind::unreadable);
            v = (v << 8) | p[i];
        }
        return v;
    }
    long long v = 0;
    int i = 0;
    while (i < size && (p[i] == ' ' || p[i] == 0))
        ++i;
    for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (1LL << 58))
            fail(Kind::unreadable);
        v = v * 8 + (p[i] - '0');
    }
    for (; i < size; ++i)
        if (p[i] != ' ' && p[i] != 0)
            fail(Kind::unreadable);
    return v;
}

bool checksumHolds(const char* header)
{
    long long sum = 0;
    for (int i = 0; i < block; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    return number(header, 148, 8) == sum;
}

// "len key=value\n" records; only the names matter to us.
void readPax(const QByteArray& data, QByteArray& path, QByteArray& linkPath)
{
    qsizetype at = 0;
    while (at < data.size()) {
        const qsizetype space = data.indexOf(' ', at);
        if (space < 0)
            fail(Kind::unreadable);
        bool ok = false;
        const qsizetype length = data.mid(at, space - at).toLongLong(&ok);
        if (!ok || length <= space - at + 1 || at + length > data.size() || data[at + length - 1] != '\n')
            fail(Kind::unreadable);
        const QByteArray record = data.mid(space + 1, length - (space - at) - 2);
        const qsizetype eq = record.indexOf('=');
        if (eq < 0)
            fail(Kind::unreadable);
        const QByteArray key = record.left(eq);
        if (key == "path")
            path = record.mid(eq + 1);
        else if (key == "linkpath")
            linkPath = record.mid(eq + 1);
        at += length;
    }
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

class Unpacker {
public:
    Unpacker(const Reader& read, const QString& folder)
        : in_(read)
        , root_(QFile::encodeName(folder))
    {
    }

    void run()
    {
        char header[block];
        QByteArray longName, longLink, paxPath, paxLink;
        bool havePax = false;
        while (in_.fill(header, block)) {
            if (std::all_of(header, header + block, [](char c) { return c == 0; }))
                break;
            if (!checksumHolds(header))
                fail(Kind::unreadable);
            const char type = header[156];
            const long long size = number(header, 124, 12);
            if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
                if (size > maxMetadata)
                    fail(Kind::unreadable);
                QByteArray data;
                in_.content(size, [&](const char* p, long long n) { data.append(p, qsizetype(n)); });
                if (type == 'L')
                    longName = QByteArray(data.constData(), qsizetype(strnlen(data.constData(), size_t(data.size()))));
                else if (type == 'K')
                    longLink = QByteArray(data.constData(), qsizetype(strnlen(data.constData(), size_t(data.size()))));
                else if (type == 'x') {
                    readPax(data, paxPath, paxLink);
                    havePax = true;
                }
                continue;
            }

            QByteArray name = field(header, 0, 100);
            if (std::memcmp(header + 257, "ustar", 5) == 0) {
                const QByteArray prefix = field(header, 345, 155);
                if (!prefix.isEmpty())
                    name = prefix + '/' + name;
            }
            QByteArray linkName = field(header, 157, 100);
            if (!longName.isEmpty())
                name = longName;
            if (!longLink.isEmpty())
                linkName = longLink;
            if (havePax && !paxPath.isEmpty())
                name = paxPath;
            if (havePax && !paxLink.isEmpty())
                linkName = paxLink;
            longName.clear();
            longLink.clear();
            paxPath.clear();
            paxLink.clear();
            havePax = false;

            const QString shown = QString::fromUtf8(name);
            const QStringList path = components(name, shown);
            if (!path.isEmpty())
                refuseThroughLink(path, shown);
            switch (type) {
            case '0':
            case '\0':
            case '7':
                if (path.isEmpty())
                    fail(Kind::collision, shown);
                writeFile(path, shown, number(header, 100, 8), size);
                break;
            case '5':
                in_.content(size, [](const char*, long long) {});
                if (!path.isEmpty())
                    makeFolders(path, shown);
                break;
            case '2':
                in_.content(size, [](const char*, long long) {});
                if (path.isEmpty())
                    fail(Kind::collision, shown);
                if (linkPaths_.contains(path.join('/')))
                    fail(Kind::collision, shown);
                links_.push_back({ path, linkName, shown });
                linkPaths_.insert(path.join('/'));
                break;
            default:
                fail(Kind::unsupportedEntry, shown);
            }
        }
        makeLinks();
    }

private:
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

    void writeFile(const QStringList& path, const QString& shown, long long mode, long long size)
    {
        if (path.size() > 1)
            makeFolders(path.mid(0, path.size() - 1), shown);
        const mode_t perms = (mode_t(mode) & 0755) | 0600;
        const int fd = ::open(full(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
        if (fd < 0)
            fail(errno == EEXIST ? Kind::collision : Kind::writeFailed, shown);
        bool ok = true;
        try {
            in_.content(size, [&](const char* p, long long n) {
                while (ok && n > 0) {
                    const ssize_t w = ::write(fd, p, size_t(n));
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0) {
                        ok = false;
                        break;
                    }
                    p += w;
                    n -= w;
                }
            });
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0 || !ok)
            fail(Kind::writeFailed, shown);
        ::chmod(full(path).constData(), perms);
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

    Input in_;
    QByteArray root_;
    std::vector<Link> links_;
    QSet<QString> linkPaths_;
};

} // namespace

std::optional<Problem> unpack(const Reader& read, const QString& folder)
{
    try {
        Unpacker(read, folder).run();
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
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        ::close(fd);
        return Problem { Kind::unreadable, {} };
    }
    const Reader read = [gz](char* data, long long size) -> long long {
        const int n = gzread(gz, data, unsigned(std::min<long long>(size, 1 << 20)));
        if (n == 0) {
            // A stream cut short ends like a whole one unless zlib is asked.
            int code = Z_OK;
            gzerror(gz, &code);
            return code == Z_OK || code == Z_STREAM_END ? 0 : -1;
        }
        return n < 0 ? -1 : n;
    };
    auto problem = unpack(read, folder);
    gzclose(gz);
    return problem;
}

} // namespace platform::Archive
