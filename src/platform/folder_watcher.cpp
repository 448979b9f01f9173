/*
 * Watches a folder tree with inotify. Since inotify reports on single folders, the folders below
 * the root that aren't hidden get watches of their own, and paths_ maps watch numbers back to
 * paths. When the descriptor becomes readable, readEvents() sorts the events into changes_,
 * watches new folders and starts a timer that ends in the owner's callback; takeChanges() then
 * hands over what was gathered. Renames announced through ownRename() are left out. The last part
 * separately answers whether the system is in power-saver mode.
 */
#include "folder_watcher.h"

#include "platform/clock.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Negative means no limit and 0 makes make() fail. Otherwise it caps the watches, root included: 3
// allows the root and two folders.
std::atomic<int> watchLimit { -1 };

// How long a note of the owner's own rename waits for its event, in seconds.
constexpr double ownRenameLife = 10.0;

// The last two are conditions, not events: a file or symbolic link that has taken the folder's
// name is refused instead of watched.
constexpr uint32_t folderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
    | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

bool localVolume(const QString& path)
{
    struct statfs fs;
    // A path that can't be examined counts as not local; a file system missing from the list below
    // counts as local.
    if (::statfs(QFile::encodeName(path).constData(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969: // NFS
    case 0x517B: // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x65735546: // FUSE
    case 0x01021997: // 9P
    case 0x5346414F: // AFS
    case 0x00C36400: // Ceph
    case 0x73757245: // Coda
        return false;
    default:
        return true;
    }
}

bool hiddenName(const QByteArray& name)
{
    return name.startsWith('.');
}

} // namespace

void FolderWatcher::setWatchLimitForTests(int limit)
{
    watchLimit.store(limit);
}

std::unique_ptr<FolderWatcher> FolderWatcher::make(const QString& path, std::function<void()> onChange, double latency)
{
    // Non-blocking is required: readEvents() reads until nothing is left, and the last read would
    // otherwise hang the thread.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The object owns the descriptor from here on, so the early returns below close it through the
    // destructor. The cleaned path has no trailing slash except for "/", which relative() relies
    // on.
    std::unique_ptr<FolderWatcher> watcher(new FolderWatcher(fd, QDir::cleanPath(path), std::move(onChange), latency));
    // The folder itself must be there to be watched; folders below it may
    // vanish while the tree is walked.
    const int limit = watchLimit.load();
    if (limit == 0)
        return nullptr;
    // Not done through addWatch(), which takes a missing folder for success.
    const int wd = ::inotify_add_watch(fd, QFile::encodeName(watcher->root_).constData(), folderEvents);
    if (wd < 0)
        return nullptr;
    watcher->paths_.insert(wd, watcher->root_);
    if (!watcher->watchTree(watcher->root_))
        return nullptr;
    return watcher;
}

FolderWatcher::FolderWatcher(int fd, QString root, std::function<void()> onChange, double latency)
    : fd_(fd)
    , root_(std::move(root))
    , onChange_(std::move(onChange))
{
    isLocal_ = localVolume(root_);
    coalesce_.setSingleShot(true);
    // The latency is given in seconds: 0.5 becomes 500 ms.
    coalesce_.setInterval(int(latency * 1000));
    QObject::connect(&coalesce_, &QTimer::timeout, this, [this] {
        if (onChange_)
            onChange_();
    });
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readEvents(); });
}

FolderWatcher::~FolderWatcher()
{
    // The notifier goes first, as it must not outlive the descriptor it listens on.
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_); // drops every watch with it
}

bool FolderWatcher::addWatch(const QString& path)
{
    const int limit = watchLimit.load();
    if (limit >= 0 && paths_.size() >= limit)
        return false;
    const int wd = ::inotify_add_watch(fd_, QFile::encodeName(path).constData(), folderEvents);
    if (wd < 0)
        // A folder gone meanwhile is no failure: there is nothing to watch.
        return errno == ENOENT || errno == ENOTDIR;
    // inotify returns the same number for a folder it already watches, so after a rename inside
    // the tree the new path replaces the old one here.
    paths_.insert(wd, path);
    return true;
}

// Watches the folders below path, not path itself, which the caller must have seen to. False means
// a watch was refused and the rest of the tree was left out.
bool FolderWatcher::watchTree(const QString& path)
{
    // Depth first with an explicit stack: deep trees don't grow the call stack.
    std::vector<QString> stack { path };
    while (!stack.empty()) {
        const QString folder = stack.back();
        stack.pop_back();
        // Refuses a symbolic link put in the folder's place, so the walk can't be led out of the
        // tree.
        const int dirFd
            = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0)
            continue; // gone or unreadable: the scan reports what it can't read
        // From here the stream owns dirFd and closedir() closes it; only a failure leaves it to be
        // closed by hand.
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == ".." || hiddenName(name))
                continue;
            bool isDir = entry->d_type == DT_DIR;
            // Some file systems don't give the type with the name, so it is looked up, again
            // without following links.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = ::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (!isDir)
                continue;
            const QString child = folder + u'/' + QFile::decodeName(name);
            // Watched before it is listed: a subfolder made in between shows up in the listing or
            // as an event, perhaps both, but isn't missed.
            if (!addWatch(child)) {
                ::closedir(dir);
                return false;
            }
            stack.push_back(child);
        }
        ::closedir(dir);
    }
    return true;
}

void FolderWatcher::readEvents()
{
    alignas(inotify_event) char buffer[64 * 1024];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: a 16-byte header plus a padded name, so "a.txt" with 16 name
            // bytes moves on by 32. Advancing here keeps the continue statements below from
            // looping on one event.
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost, folders that appeared among them too.
                any = true;
                changes_.all = true;
                // The events these notes wait for may be among the lost ones; a note left behind
                // could swallow a later one.
                own_.clear();
                if (!watchTree(root_))
                    broken_ = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {
                // The kernel has dropped this watch, for instance because the folder was deleted.
                // Its number must not go on counting against the limit.
                paths_.remove(event->wd);
                continue;
            }
            const QByteArray name = event->len ? QByteArray(event->name) : QByteArray();
            // A hidden name is not synced, nor is a partial file being received.
            if (!name.isEmpty() && (hiddenName(name) || name.endsWith(".kspart")))
                continue;
            if ((event->mask & IN_MOVED_TO) && !(event->mask & IN_ISDIR) && !own_.isEmpty()) {
                const QString path = paths_.value(event->wd) + u'/' + QFile::decodeName(name);
                const auto it = own_.find(path);
                if (it != own_.end()) {
                    // The note is used up by the first event for its path, whether it matches or
                    // not. If it doesn't, the event goes on below as an ordinary change.
                    const Own own = it.value();
                    own_.erase(it);
                    // The name is looked at now, not when the event was made:
                    // a rename onto it since, whoever's, shows as another file.
                    struct stat st;
                    const bool ours = Clock::monotonic().since(Instant { own.at }) <= ownRenameLife
                        && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode)
                        && FileMark::of(st) == own.placed;
                    if (ours)
                        continue;
                }
            }
            any = true;
            // With the root /data, a change to /data/a/b.txt puts "a" into folders, a new folder
            // /data/a/c puts "a/c" into trees, and new permissions on /data/a put "a" into trees.
            if (const auto folder = relative(paths_.value(event->wd)); !folder)
                // A watch whose folder is not known: anything may have changed.
                changes_.all = true;
            else if (name.isEmpty() && folder->isEmpty())
                // The watched folder itself: removed, moved, or its permissions changed.
                changes_.all = true;
            else if (name.isEmpty())
                changes_.trees.insert(*folder);
            else if (event->mask & IN_ISDIR)
                changes_.trees.insert(
                    folder->isEmpty() ? QFile::decodeName(name) : *folder + u'/' + QFile::decodeName(name));
            else
                changes_.folders.insert(*folder);
            // Things may have been put into the folder before its watch existed. Its trees entry
            // covers those, and the walk adds watches for subfolders already there.
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
                const QString parent = paths_.value(event->wd);
                if (!parent.isEmpty()) {
                    const QString child = parent + u'/' + QFile::decodeName(name);
                    if (!addWatch(child) || !watchTree(child))
                        broken_ = true;
                }
            }
        }
    }
    // Hidden names, partial files and own renames never set the flag, so they alone don't wake the
    // owner.
    if (any)
        changed();
}

// The note must be in place before readEvents() meets the rename's event, or the rename is
// reported like anyone else's.
void FolderWatcher::ownRename(const QString& path, const FileMark& placed)
{
    const double now = Clock::monotonic().seconds;
    // Notes whose event never came are dropped as they lapse.
    if (own_.size() > 4096)
        own_.removeIf([&](const auto& it) { return now - it.value().at > ownRenameLife; });
    // Cleaned so that the key has the form readEvents() builds. A second rename onto the same path
    // replaces the first note.
    own_.insert(QDir::cleanPath(path), Own { placed, now });
}

FolderWatcher::Changes FolderWatcher::takeChanges()
{
    // Reads and empties in one step, so later events start a new set.
    return std::exchange(changes_, Changes {});
}

std::optional<QString> FolderWatcher::relative(const QString& absolute) const
{
    if (absolute == root_)
        return QString();
    // The slash keeps neighbours apart: with the root /data, /data/a/b gives "a/b" while /data2/x
    // gives none.
    const QString prefix = root_.endsWith(u'/') ? root_ : root_ + u'/';
    if (absolute.size() > prefix.size() && absolute.startsWith(prefix))
        return absolute.mid(prefix.size());
    return std::nullopt;
}

void FolderWatcher::changed()
{
    // A running timer is not restarted, so steady changes can't put the callback off: at 0.5 s
    // latency, events at 0 and 0.3 s are reported together at 0.5 s.
    if (!coalesce_.isActive())
        coalesce_.start();
}

namespace {

std::optional<bool> lowPowerOverride;

} // namespace

void setLowPowerModeForTests(std::optional<bool> on)
{
    lowPowerOverride = on;
}

bool lowPowerMode()
{
    if (lowPowerOverride)
        return *lowPowerOverride;
    // Asked at most once a minute: it is read on every heartbeat.
    static std::optional<Instant> asked;
    static bool saving = false;
    const Instant now = Clock::monotonic();
    if (asked && now.since(*asked) < 60)
        return saving;
    // Noted before asking, so a failure is kept for the minute too and a missing service isn't
    // tried on each call.
    asked = now;
    saving = false;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return saving;
    // The first service that answers decides, even if its profile isn't the saving one; the second
    // is tried only when the first gives no valid answer.
    for (const auto& [service, path] :
        { std::pair { "org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles" },
            std::pair { "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles" } }) {
        QDBusInterface props(QString::fromLatin1(service), QString::fromLatin1(path),
            QStringLiteral("org.freedesktop.DBus.Properties"), bus);
        if (!props.isValid())
            continue;
        // The call below blocks the caller, so its wait is cut to half a second.
        props.setTimeout(500);
        const QDBusReply<QDBusVariant> reply
            = props.call(QStringLiteral("Get"), QString::fromLatin1(service), QStringLiteral("ActiveProfile"));
        if (reply.isValid()) {
            saving = reply.value().variant().toString() == u"power-saver";
            break;
        }
    }
    return saving;
}

} // namespace platform
