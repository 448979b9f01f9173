// Listing a shared folder, or the parts of it that changed, and checking
// the paths and numbers the other side names.
#include "sync_scan.h"

#include "files/transfer_paths.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

bool skippedName(const QByteArray& name)
{
    return name.startsWith('.') || name.endsWith(".kspart");
}

double seconds(const struct timespec& t)
{
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Whether the scan lists an entry of this name (and enters a folder of it),
// with the name as text in *text.
bool listedName(const QByteArray& name, QString* text)
{
    if (name == "." || name == ".." || skippedName(name))
        return false;
    *text = QFile::decodeName(name);
    // A name that doesn't survive as text can't be named to the other side.
    return QFile::encodeName(*text) == name && !TransferPaths::problem(*text);
}

// Lists the regular files of the folder open as `fd` (keys below `prefix`)
// into `files`, and with `deep` those of every folder below it; closes `fd`.
// False when a folder could not be read.
bool walk(int fd, const QString& prefix, bool deep, QMap<QString, FileState>& files)
{
    // Folders still to list: their descriptor and their key prefix.
    std::vector<std::pair<int, QString>> stack { { fd, prefix } };
    bool readable = true;
    while (!stack.empty()) {
        auto [at, folder] = std::move(stack.back());
        stack.pop_back();
        DIR* dir = readable ? ::fdopendir(at) : nullptr;
        if (!dir) {
            ::close(at);
            readable = false;
            continue;
        }
        errno = 0;
        QString text;
        while (const dirent* entry = ::readdir(dir)) {
            // Without `deep` only files count: a folder known as one from its
            // entry is passed over unlooked at (an entry of unknown type is looked at).
            if ((deep || entry->d_type != DT_DIR) && listedName(QByteArray(entry->d_name), &text)) {
                struct stat st;
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    const QString key = folder.isEmpty() ? text : folder + u'/' + text;
                    if (S_ISREG(st.st_mode)) {
                        files.insert(key, FileState { qint64(st.st_size), seconds(st.st_mtim) });
                    } else if (S_ISDIR(st.st_mode) && deep) {
                        const int child
                            = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                        if (child >= 0)
                            stack.emplace_back(child, key);
                        else if (errno != ENOENT)
                            // A folder that can't be read would look as if its files were deleted.
                            readable = false;
                    }
                } // else gone meanwhile
            }
            errno = 0;
        }
        if (errno != 0)
            readable = false;
        ::closedir(dir);
    }
    return readable;
}

// Opens the folder `relative` below the open folder `root` one part at a
// time without following symbolic links. -1 with `gone` set when there is no
// such folder the scan would enter; -1 alone when it can't be read.
int openFolder(int root, const QString& relative, bool* gone)
{
    *gone = false;
    int fd = ::dup(root);
    if (fd < 0)
        return -1;
    if (relative.isEmpty())
        return fd;
    QString text;
    for (const QString& part : relative.split(u'/')) {
        const QByteArray name = QFile::encodeName(part);
        if (!listedName(name, &text) || text != part) {
            ::close(fd);
            *gone = true;
            return -1;
        }
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int code = errno;
        ::close(fd);
        if (next < 0) {
            *gone = code == ENOENT || code == ENOTDIR || code == ELOOP;
            return -1;
        }
        fd = next;
    }
    return fd;
}

bool within(const QString& path, const QString& tree)
{
    return path.size() > tree.size() && path.startsWith(tree) && path[tree.size()] == u'/';
}

} // namespace

SyncScan::Listing SyncScan::list(const QString& folder, const std::optional<Scope>& scope)
{
    Listing out;
    const QString root = QDir::cleanPath(folder);
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return out;
    struct stat rootStat;
    if (::fstat(rootFd, &rootStat) != 0) {
        ::close(rootFd);
        return out;
    }
    out.folder.device = quint64(rootStat.st_dev);
    out.folder.inode = quint64(rootStat.st_ino);
    struct statfs fs;
    if (::fstatfs(rootFd, &fs) == 0) {
        quint32 halves[2];
        static_assert(sizeof halves == sizeof fs.f_fsid);
        std::memcpy(halves, &fs.f_fsid, sizeof halves);
        out.folder.fileSystem = (quint64(halves[0]) << 32) | halves[1];
    }
    if (!scope) {
        out.readable = walk(rootFd, QString(), true, out.files);
    } else {
        // Trees inside other trees, and folders inside trees, are listed with them.
        Scope part;
        QStringList trees = scope->trees;
        trees.removeDuplicates();
        std::sort(trees.begin(), trees.end());
        const auto inTree = [&](const QString& f) {
            return std::any_of(
                part.trees.begin(), part.trees.end(), [&](const QString& t) { return f == t || within(f, t); });
        };
        // Sorted, a folder comes before the folders inside it.
        for (const QString& t : std::as_const(trees))
            if (!inTree(t))
                part.trees.append(t);
        for (const QString& f : scope->folders)
            if (!part.folders.contains(f) && !inTree(f))
                part.folders.append(f);
        bool readable = true;
        const auto listOne = [&](const QString& relative, bool deep) {
            bool gone = false;
            const int fd = openFolder(rootFd, relative, &gone);
            if (fd >= 0)
                readable = walk(fd, relative, deep, out.files) && readable;
            else if (!gone)
                readable = false;
            else if (!deep)
                // A folder gone takes everything below it along.
                part.trees.append(relative);
        };
        for (const QString& t : std::as_const(part.trees))
            listOne(t, true);
        const QStringList folders = part.folders;
        for (const QString& f : folders)
            listOne(f, false);
        out.readable = readable;
        out.scope = std::move(part);
        ::close(rootFd);
    }
    if (!out.readable)
        out.files.clear();
    return out;
}

QMap<QString, FileState> SyncScan::merged(QMap<QString, FileState> files, const Listing& part)
{
    if (!part.scope)
        return part.files;
    // The entries the listing covers now; the map is only changed (and so
    // only stops sharing its entries) when they differ from the listing's.
    const QMap<QString, FileState>& before = std::as_const(files);
    std::vector<QString> covered;
    bool differs = false;
    const auto cover = [&](const QString& prefix, bool deep) {
        for (auto it = prefix.isEmpty() ? before.constBegin() : before.lowerBound(prefix);
             it != before.constEnd() && it.key().startsWith(prefix); ++it) {
            if (!deep && QStringView(it.key()).mid(prefix.size()).contains(u'/'))
                continue;
            covered.push_back(it.key());
            const auto now = part.files.constFind(it.key());
            differs = differs || now == part.files.constEnd() || !(*now == *it);
        }
    };
    for (const QString& t : part.scope->trees)
        cover(t + u'/', true);
    for (const QString& f : part.scope->folders)
        cover(f.isEmpty() ? f : f + u'/', false);
    if (!differs && qsizetype(covered.size()) == part.files.size())
        return files;
    for (const QString& key : covered)
        files.remove(key);
    for (auto it = part.files.constBegin(); it != part.files.constEnd(); ++it)
        files.insert(it.key(), *it);
    return files;
}

std::optional<QMap<QString, FileState>> SyncScan::scan(const QString& folder)
{
    Listing listing = list(folder);
    if (!listing.readable)
        return std::nullopt;
    return std::move(listing.files);
}

std::optional<FileState> SyncScan::state(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileState { qint64(st.st_size), seconds(st.st_mtim) };
}

std::optional<QStringList> SyncScan::parts(const QString& relative)
{
    if (relative.startsWith(u'/') || TransferPaths::problem(relative))
        return std::nullopt;
    QStringList out;
    for (const QString& part : relative.split(u'/')) {
        if (part.isEmpty())
            continue;
        // "." and ".." included: hidden names are never synced.
        if (part.startsWith(u'.'))
            return std::nullopt;
        out.append(part);
    }
    if (out.isEmpty() || out.last().endsWith(TransferPaths::partialSuffix))
        return std::nullopt;
    return out;
}

std::optional<QString> SyncScan::resolve(const QString& root, const QString& relative)
{
    const auto p = parts(relative);
    if (!p)
        return std::nullopt;
    return QDir::cleanPath(root) + u'/' + p->join(u'/');
}

bool SyncScan::same(const FileState& a, const FileState& b)
{
    return a.size == b.size && std::fabs(a.mtime - b.mtime) < 1.0;
}

namespace {

// UTF-16 code unit order puts the surrogates of the characters beyond the
// basic plane before U+E000..U+FFFF; moved above them it is scalar value order.
inline char16_t scalarRank(char16_t u)
{
    return u < 0xD800 ? u : u >= 0xE000 ? char16_t(u - 0x800) : char16_t(u + 0x2000);
}

bool scalarLess(QStringView a, QStringView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    const char16_t* x = a.utf16();
    const char16_t* y = b.utf16();
    for (qsizetype i = 0; i < n; ++i)
        if (x[i] != y[i])
            return scalarRank(x[i]) < scalarRank(y[i]);
    return a.size() < b.size();
}

// The composed form; text below U+0300 has no marks to compose and is its own.
QString composed(const QString& path)
{
    for (const QChar c : path)
        if (c.unicode() >= 0x300)
            return path.normalized(QString::NormalizationForm_C);
    return path;
}

} // namespace

QStringList SyncScan::sortedPaths(QStringList paths)
{
    std::vector<std::pair<QString, QString>> keyed;
    keyed.reserve(size_t(paths.size()));
    for (QString& p : paths) {
        QString key = composed(p);
        keyed.emplace_back(std::move(key), std::move(p));
    }
    // Two spellings of one composed name (Linux keeps both as files) keep
    // one order between them, whatever order they came in.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (scalarLess(a.first, b.first))
            return true;
        if (scalarLess(b.first, a.first))
            return false;
        return a.second < b.second;
    });
    QStringList out;
    out.reserve(qsizetype(keyed.size()));
    for (auto& [key, path] : keyed)
        out.append(std::move(path));
    return out;
}

namespace {

// Whether `path` is a path parts() accepts written exactly as its parts
// joined: no empty part, none hidden, no partial-file name, nothing
// TransferPaths refuses. Allocates nothing for a path that is.
bool plainPath(const QString& path)
{
    if (path.isEmpty())
        return false;
    QStringView last;
    for (const QStringView part : QStringView(path).tokenize(u'/')) {
        if (part.isEmpty() || part.startsWith(u'.'))
            return false;
        last = part;
    }
    return !last.endsWith(TransferPaths::partialSuffix) && !TransferPaths::problem(path);
}

} // namespace

std::optional<QMap<QString, FileState>> SyncScan::checkedList(const QMap<QString, FileState>& files)
{
    QStringList refused;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const FileState& f = it.value();
        if (f.size < 0 || f.size > maxFileSize || !std::isfinite(f.mtime) || std::fabs(f.mtime) > maxTime)
            return std::nullopt;
        // Names this side would never list or write are left out, so they
        // are neither fetched nor taken for files the other side deleted.
        if (!plainPath(it.key()))
            refused.append(it.key());
    }
    // The list itself, shared, when every name is fine (as it is from a
    // side that lists its folder the same way).
    QMap<QString, FileState> out = files;
    for (const QString& p : std::as_const(refused))
        out.remove(p);
    return out;
}
