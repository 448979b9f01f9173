#pragma once

#include "platform/file_mark.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace platform {

// Watches a folder and everything below it for changes with inotify: every
// folder gets a watch, folders that appear later are watched as they appear,
// and a queue overflow counts as a change (and the tree is walked again for
// folders it may have hidden). Events are coalesced: `onChange` runs once per
// batch, `latency` seconds after the first event of the batch. Hidden folders
// (a name beginning with ".") are not entered, as the folder scan skips them.
//
// Lives on the main thread; `onChange` runs there.
class FolderWatcher : public QObject {
public:
    // A watcher whose watches are in place, or none when watching can't start
    // (no inotify, the folder can't be read, or the system's watch limit is
    // reached: the caller polls instead).
    static std::unique_ptr<FolderWatcher> make(
        const QString& path, std::function<void()> onChange, double latency = 1.0);
    ~FolderWatcher() override;

    // The folder's volume is local: not a network or user-space file system.
    bool isLocal() const { return isLocal_; }
    // A folder that appeared later could not be watched (the watch limit was
    // reached meanwhile): changes below it would go unseen, so the owner
    // should stop relying on this watcher.
    bool broken() const { return broken_; }
    int watchCount() const { return int(paths_.size()); }

    // What changed since the last call, relative to the watched folder ("" is
    // the folder itself): folders whose own entries changed, folders whose
    // whole tree may have (made, removed, moved in or out, permissions
    // changed), and whether that is not known at all (events were lost, the
    // watched folder itself changed): then everything must be listed again.
    struct Changes {
        QSet<QString> folders;
        QSet<QString> trees;
        bool all = false;
    };
    Changes takeChanges();

    // The owner just renamed a file of its own onto `path` (absolute), the
    // file `placed`: the event that rename makes is no change to report. A
    // rename onto that name is passed over only while the name still holds
    // exactly that file, so anyone else's rename onto it (an editor saving
    // through a temporary file) is reported even when the owner's own event
    // never came (a folder watched too late to see it). A note lapses after
    // a few seconds.
    void ownRename(const QString& path, const FileMark& placed);
    // Tests: own renames noted whose event has not been read yet, and
    // whether a change is waiting to be reported.
    int ownRenamesPending() const { return int(own_.size()); }
    bool reportPending() const { return coalesce_.isActive(); }

    // Tests: the most watches one watcher may hold, as if the system's limit
    // were that low; negative for the system's own limit.
    static void setWatchLimitForTests(int limit);

private:
    FolderWatcher(int fd, QString root, std::function<void()> onChange, double latency);
    // Watches `path` and every folder below it; false when a watch could not be added.
    bool watchTree(const QString& path);
    bool addWatch(const QString& path);
    void readEvents();
    void changed();
    // The path of `absolute` relative to the watched folder; none outside it.
    std::optional<QString> relative(const QString& absolute) const;

    int fd_ = -1;
    QString root_;
    std::function<void()> onChange_;
    bool isLocal_ = false;
    bool broken_ = false;
    QHash<int, QString> paths_;
    // The owner's own renames whose event has not come yet, by path: what
    // each put there and when it was noted (monotonic seconds).
    struct Own {
        FileMark placed;
        double at = 0;
    };
    QHash<QString, Own> own_;
    Changes changes_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer coalesce_;
};

// Whether the system runs in its power-saving profile: the power-profiles
// service's "power-saver" profile; false where there is none. Main thread.
bool lowPowerMode();
// Tests: a fixed answer, or none for the system's.
void setLowPowerModeForTests(std::optional<bool> on);

} // namespace platform
