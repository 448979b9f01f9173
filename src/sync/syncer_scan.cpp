// Folder scanning and watching: the file list of a share's folder, when it is
// made again, and the paths the other side may name.
#include "files/transfer_paths.h"
#include "net/sync_headers.h"
#include "platform/debug_log.h"
#include "platform/environment_once.h"
#include "platform/folder_watcher.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "syncer.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QLocale>
#include <QSysInfo>
#include <QThreadPool>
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

constexpr double pollInterval = 5.0;
constexpr double settleTime = 3.0;

bool skippedName(const QByteArray& name)
{
    return name.startsWith('.') || name.endsWith(".kspart");
}

double seconds(const struct timespec& t)
{
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

namespace {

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

Syncer::Listing Syncer::list(const QString& folder, const std::optional<Scope>& scope)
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

QMap<QString, FileState> Syncer::merged(QMap<QString, FileState> files, const Listing& part)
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

std::optional<QMap<QString, FileState>> Syncer::scan(const QString& folder)
{
    Listing listing = list(folder);
    if (!listing.readable)
        return std::nullopt;
    return std::move(listing.files);
}

std::optional<FileState> Syncer::state(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileState { qint64(st.st_size), seconds(st.st_mtim) };
}

std::optional<QStringList> Syncer::parts(const QString& relative)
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

std::optional<QString> Syncer::resolve(const QString& root, const QString& relative)
{
    const auto p = parts(relative);
    if (!p)
        return std::nullopt;
    return QDir::cleanPath(root) + u'/' + p->join(u'/');
}

bool Syncer::same(const FileState& a, const FileState& b)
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

QStringList Syncer::sortedPaths(QStringList paths)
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

std::optional<QMap<QString, FileState>> Syncer::checkedList(const QMap<QString, FileState>& files)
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

bool Syncer::pollOnly()
{
    static const platform::EnvironmentOnce<bool> poll(+[] { return qEnvironmentVariableIsSet("KESTROVE_SYNC_POLL"); });
    return poll.get();
}

QString Syncer::computerName()
{
    const QString name = QHostInfo::localHostName();
    return name.isEmpty() ? QStringLiteral("this computer") : name;
}

QString Syncer::conflictName(const QString& leaf, const QString& computer, const QDateTime& at)
{
    const int dot = int(leaf.lastIndexOf(u'.'));
    const QString base = dot > 0 ? leaf.left(dot) : leaf;
    const QString ext = dot > 0 ? leaf.mid(dot) : QString();
    return base + QStringLiteral(" (conflict from ") + computer + u' '
        + QLocale::c().toString(at, QStringLiteral("yyyy-MM-dd HH.mm")) + u')' + ext;
}

bool Syncer::watching(const QUuid& id) const
{
    return watchers_.count(id) > 0;
}

double Syncer::backstop(const platform::FolderWatcher& watcher) const
{
    const bool low = platform::lowPowerMode();
    return watcher.isLocal() ? (low ? 1800.0 : 600.0) : (low ? 180.0 : 60.0);
}

void Syncer::scanSoon(const QUuid& id, bool force, bool full)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s || !s->folder || !s->accepted)
        return;
    const auto live = live_.value(id);
    if (!live || live->links.empty())
        return;
    if (live->scanning) {
        live->rescan = live->rescan ? (*live->rescan || force) : force;
        live->rescanFull = live->rescanFull || full;
        return;
    }
    const platform::Instant now = platform::Clock::monotonic();
    // Only the folders the watcher saw change are listed again when every
    // change since the last whole scan went through this watcher, nothing
    // was lost, and the whole folder is not due to be listed anyway (the
    // watcher misses what another computer writes to a network volume).
    std::optional<Scope> scope;
    if (const auto w = watchers_.find(id); w != watchers_.end()) {
        platform::FolderWatcher::Changes changes = w->second.watcher->takeChanges();
        if (!force && !full && live->localList && !changes.all && !w->second.watcher->broken()
            && w->second.since <= live->lastFullScan && now.since(live->lastFullScan) < backstop(*w->second.watcher))
            scope = Scope { QStringList(changes.folders.begin(), changes.folders.end()),
                QStringList(changes.trees.begin(), changes.trees.end()) };
    }
    live->scanning = true;
    live->lastScan = now;
    if (!scope)
        live->lastFullScan = now;
    QPointer<Syncer> self(this);
    const QString folder = *s->folder;
    QThreadPool::globalInstance()->start([self, live, id, folder, force, scope = std::move(scope)] {
        Listing listing = list(folder, scope);
        onMain([self, live, id, force, listing = std::move(listing)] {
            if (self)
                self->scanned(id, live, force, listing);
        });
    });
}

void Syncer::scanned(const QUuid& id, const std::shared_ptr<Peer>& live, bool force, const Listing& listing)
{
    live->scanning = false;
    const SyncShare* s = find(id);
    const FolderIdentity& folder = listing.folder;
    bool usable = listing.readable;
    // Whether the folder was found empty where files were agreed, and is not
    // shown to be the folder that held them.
    bool stranger = false;
    // A part of the folder is only added to the listing of the same folder.
    if (usable && listing.scope && (!live->localList || !live->rootID || !live->rootID->sameFolder(folder)))
        usable = false;
    if (usable && s) {
        // Files agreed before: in the baseline of a side that plans, in a
        // list sent in this run, or, for a read-only host (which keeps no
        // baseline), in the list of its guest, whose files come from it.
        // A kept identity is that of a folder that listed files.
        const bool hadFiles = !s->local.isEmpty() || (live->sentList && !live->sentList->isEmpty())
            || (s->role == SyncShare::Role::host && !s->readWrite && live->remoteList && !live->remoteList->isEmpty())
            || s->folderID;
        const bool empty = listing.files.isEmpty() && (!listing.scope || live->localList->isEmpty());
        // The folder the files were listed in, in this run or (kept with the
        // share) before a pause or a restart: emptied there, they were deleted.
        const bool known
            = (live->rootID && live->rootID->sameFolder(folder)) || (s->folderID && s->folderID->sameFolder(folder));
        if (empty && hadFiles && !known) {
            // An unmounted volume or a folder put in its place: every file
            // would go on the other side.
            usable = false;
            stranger = true;
        }
    }
    if (usable && s) {
        live->rootID = folder;
        // Kept only for a folder that lists files: an empty folder is no
        // evidence of which folder the files are in.
        const bool empty = listing.files.isEmpty() && (!listing.scope || live->localList->isEmpty());
        if (!empty && s->folderID != folder) {
            editShare(id, [&](SyncShare& r) { r.folderID = folder; });
            dirty_ = true;
            s = find(id);
        }
    }
    // The watcher's changes went with this listing: the next one lists the
    // whole folder.
    if (!usable && listing.scope)
        live->lastFullScan = platform::Instant { -1e12 };
    if (!usable && listing.scope && listing.readable) {
        // Listed as a part of a folder that is not the one listed before:
        // the whole folder is listed instead.
        live->rescanFull = true;
        live->rescan = live->rescan.value_or(false) || force;
    } else if (!usable) {
        if (s && live_.value(id) == live) {
            const QString text = stranger ? QStringLiteral("The folder “") + s->name
                    + QStringLiteral("” is empty and isn’t the folder its files were synced in (a drive that isn’t "
                                     "connected?). Nothing changes on either side until that folder is back.")
                                          : QStringLiteral("Can’t read the folder “") + s->name
                    + QStringLiteral("”. Nothing changes on either side until it can be read again.");
            setStatus(id, [&](Status& st) { st.text = text; });
        }
    } else {
        live->localList = merged(live->localList.value_or(QMap<QString, FileState>()), listing);
        const QMap<QString, FileState>& files = *live->localList;
        if (force || !live->sentList || *live->sentList != files) {
            live->sentList = files;
            sendList(id, live, files);
        }
        plan(id);
    }
    if (live->rescan) {
        const bool again = *live->rescan;
        const bool full = std::exchange(live->rescanFull, false);
        live->rescan.reset();
        scanSoon(id, again, full);
    }
}

void Syncer::sendList(const QUuid& id, const std::shared_ptr<Peer>& live, const QMap<QString, FileState>& files)
{
    // A later list replaces one still being written.
    const quint64 seq = ++live->listsOut;
    if (files.size() > maxListFiles) {
        if (const SyncShare* s = find(id)) {
            const QString text = QStringLiteral("The folder “") + s->name + QStringLiteral("” holds more than ")
                + QLocale().toString(maxListFiles)
                + QStringLiteral(" files, more than one sync can take. Nothing changes on either side until it "
                                 "holds fewer.");
            setStatus(id, [&](Status& st) { st.text = text; });
        }
        return;
    }
    if (!live->main)
        return;
    if (files.size() <= inlineListFiles) {
        live->main->send(SyncListHeader::message(files));
        return;
    }
    QPointer<Syncer> self(this);
    QThreadPool::globalInstance()->start([self, id, live, seq, files, hook = workHook] {
        if (hook)
            hook(Work::writeList);
        WireMessage message = SyncListHeader::message(files);
        onMain([self, id, live, seq, message = std::move(message)] {
            if (self && self->live_.value(id) == live && live->listsOut == seq && live->main)
                live->main->send(message);
        });
    });
}

bool Syncer::needsScan(const QUuid& id, const Peer& peer) const
{
    const platform::Instant now = platform::Clock::monotonic();
    const double elapsed = now.since(peer.lastScan);
    const auto watch = watchers_.find(id);
    if (watch == watchers_.end() || watch->second.watcher->broken())
        return elapsed > pollInterval;
    if (const auto changed = changedAt_.constFind(id);
        changed != changedAt_.constEnd() && *changed > peer.lastScan && now.since(*changed) > settleTime)
        return true;
    return now.since(peer.lastFullScan) > backstop(*watch->second.watcher);
}

void Syncer::updateWatchers()
{
    Q_ASSERT(onMainThread());
    if (pollOnly())
        return;
    std::map<QUuid, QString> wanted;
    for (const SyncShare& s : shares_)
        if (s.accepted && !s.paused && s.folder)
            wanted.emplace(s.id, *s.folder);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        const auto w = wanted.find(it->first);
        // A watcher that missed a new folder (the watch limit) is made again,
        // or given up for polling.
        if (w != wanted.end() && w->second == it->second.path && !it->second.watcher->broken()) {
            ++it;
            continue;
        }
        changedAt_.remove(it->first);
        it = watchers_.erase(it);
    }
    for (const auto& [id, path] : wanted) {
        if (watchers_.count(id))
            continue;
        QPointer<Syncer> self(this);
        const QUuid shareID = id;
        auto watcher = platform::FolderWatcher::make(path, [self, shareID] {
            Q_ASSERT(onMainThread());
            if (self) {
                self->changedAt_.insert(shareID, platform::Clock::monotonic());
                // Looked at again the moment the change has settled, not at
                // the next beat, which may come up to a beat later.
                ClockTimer::after(self.data(), settleTime + 0.05, [self, shareID] {
                    if (!self)
                        return;
                    const auto live = self->live_.value(shareID);
                    if (live && !live->links.empty() && idleFetching(*live) && live->jobs.empty()
                        && self->needsScan(shareID, *live))
                        self->scanSoon(shareID, false);
                });
            }
            debugLog(QStringLiteral("sync: folder changed"));
        });
        if (!watcher) {
            debugLog(QStringLiteral("sync: can’t watch ") + path);
            continue;
        }
        debugLog(QStringLiteral("sync: watching ") + path + QStringLiteral(" (local: ")
            + (watcher->isLocal() ? QStringLiteral("true") : QStringLiteral("false")) + u')');
        watchers_.emplace(id, Watch { path, std::move(watcher), platform::Clock::monotonic() });
        changedAt_.insert(id, platform::Clock::monotonic());
    }
}
