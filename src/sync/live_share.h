#pragma once

#include "model/file_state.h"
#include "model/rate_meter.h"
#include "model/sync_share.h"
#include "net/wire_message.h"
#include "platform/clock.h"
#include "platform/clock_timer.h"
#include "sync/sync_plan.h"
#include "sync/sync_writer.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class PeerLink;

// The live connection and transfer state of one share, and the bookkeeping
// that touches nothing else: its links, its lists, the files it fetches and
// serves, the files that keep failing. Never saved.
//
// Made and dropped by the Syncer, which keeps one per share that has live
// state and routes links and messages to it; tasks on the pool and link
// coroutines hold a shared handle and compare it with the Syncer's to tell
// whether the share they worked for is still the same live one. Main thread
// only; the share's writer, which link queues use, is the Syncer's.
class LiveShare {
public:
    using LinkPtr = std::shared_ptr<PeerLink>;
    using Job = SyncPlan::Job;

    explicit LiveShare(const QUuid& id)
        : id(id)
    {
    }
    const QUuid id;

    // One file being fetched.
    struct Fetch {
        Job job;
        int pieceSize = 1'048'576;
        int pieces = 0;
        QSet<int> done;
        // The lowest piece index not yet known to be asked for or done.
        int next = 0;
        std::map<int, platform::Instant> requested;

        // The lowest piece index neither done nor asked for (`pieces` when
        // none is left), kept in `next`.
        int nextWanted();
    };
    // A file whose every byte is in: its partial file, open, to be flushed.
    struct Complete {
        Job job;
        SyncWriter::Detached file;
        // The partial file's path, for deleting it once its descriptors are closed.
        QString partPath;
    };
    // Why a file keeps failing, for the pause before it is fetched again.
    struct Failure {
        FileState state; // the other side's version that failed
        int count = 0;
        platform::Instant retryAt;
        // Queued again since its last failure.
        bool queued = false;
        QString problem;
    };
    // Tries of one version of a file before it is given up.
    static constexpr int maxTries = 5;
    // The pause after the first failure; it doubles with each further one.
    static constexpr double firstRetry = 5.0;

    // A link of the share on its way to being proven (see `unproven`).
    struct Pending {
        LinkPtr link;
        // This side's challenge, and the other side's once it came.
        QByteArray nonce;
        std::optional<QByteArray> peerNonce;
        // The pair secret the link is proven with: the share's, or on first
        // contact the one the host offers on it.
        std::optional<QByteArray> secret;
        // Guest without the share's pair secret and without an offer: the
        // candidate it proves with (as its queue does).
        std::optional<QByteArray> fallback;
        // The secret was offered on this link: it becomes the share's once
        // the other side has proven it.
        bool offered = false;
        bool proofSent = false;
        // Wanted as the share's main link.
        bool main = false;
        // The other side's opening message (hello or ping), acted on once
        // the link is proven.
        std::optional<WireMessage> opening;
        platform::Instant since;
    };

    std::vector<LinkPtr> links;
    LinkPtr main;
    std::optional<QString> host;
    quint16 port = 0;
    bool near = false;
    bool dialing = false;
    int attempts = 0;
    std::optional<platform::Instant> waitingSince;
    ClockTimerPtr retryTask;
    platform::Instant lastCallback { -1e12 };
    int opening = 0;
    std::optional<QMap<QString, FileState>> remoteList;
    std::optional<QMap<QString, FileState>> localList;
    std::optional<QMap<QString, FileState>> sentList;
    bool scanning = false;
    std::optional<bool> rescan;
    bool rescanFull = false;
    platform::Instant lastScan { -1e12 };
    // When the last scan of the whole folder began; scans in between
    // list only the folders the watcher saw change.
    platform::Instant lastFullScan { -1e12 };
    // Taken from the front one by one: a queue of 100,000 files must not
    // move the rest along for each.
    std::deque<Job> jobs;
    // Bytes per piece of the files begun last.
    int pieceSize = 1'048'576;
    // The files being fetched, by the generation their partial file was
    // begun with (so in the order they were begun).
    std::map<quint64, Fetch> fetching;
    // Outstanding requests per link: generation and piece index.
    std::map<const PeerLink*, std::set<std::pair<quint64, int>>> inFlight;
    // Files whose every byte is in, waiting for the next group to be
    // flushed and put in place.
    std::vector<Complete> complete;
    // The paths of `complete` and of the group being finished.
    QSet<QString> finishing;
    // A group is being flushed and put in place.
    bool flushing = false;
    // The share was paused or removed: the files whose bytes were all in
    // are still flushed and put in place (or, for a removed share,
    // deleted), and nothing else happens.
    bool tornDown = false;
    // A partial file could not be opened: no further file is begun
    // until planning runs again.
    bool held = false;
    // Files that could not be fetched or put in place, by path: tried
    // again after a pause that grows, given up after a few tries.
    QHash<QString, Failure> failures;
    RateMeter meter;
    qint64 batchDone = 0;
    platform::Instant readoutAt { -1e12 };
    bool serving = false;
    qint64 servedDone = 0;
    qint64 servedTotal = 0;
    QSet<QString> servedFiles;
    int servedCount = 0;
    platform::Instant lastServe { -1e12 };
    RateMeter serveMeter;
    platform::Instant serveReadoutAt { -1e12 };

    // Why the last file could not be put in place; shown as the idle
    // text until a file is, so the report outlives the rescan after it.
    QString finishProblem;
    // The shared folder as the listing in `localList` found it: a part
    // of a folder is only added to a listing of the same folder.
    std::optional<FolderIdentity> rootID;

    // Lists from the other side so far; a list read on the pool is
    // taken only while no later one has come.
    quint64 listsIn = 0;
    // Lists of this side written on the pool so far; one is sent only
    // while no later one has been.
    quint64 listsOut = 0;
    // A planning pass runs on the pool; another was asked for meanwhile.
    bool planning = false;
    bool replan = false;
    // Files booked while a pass ran on the pool: their baselines as
    // booked win over the pass's, and the pass does not queue them.
    QSet<QString> bookedWhilePlanning;

    // Links that have not yet shown they join the two computers the
    // share is linked between: they wait here, outside `links`, until
    // both sides have proven them with the pair secret. Holding the
    // share key alone (anyone with the code does) makes no connection
    // the share's peer.
    std::vector<Pending> unproven;
    // Guest: the pair secret a host not yet linked offered, proven with
    // and kept until the host's proof with it arrives.
    std::optional<QByteArray> candidate;
    // Host: when a dial-back message was last answered, the extra links
    // being dialled in answer, and whether a callback request is being
    // dialled.
    platform::Instant lastDialBack { -1e12 };
    int dialingBack = 0;
    bool callbackDial = false;

    // Links.
    // Whether `link` is one of the share's proven links.
    bool holds(const LinkPtr& link) const;
    // The link still being proven, none when it is not (any more).
    Pending* pendingOf(const LinkPtr& link);
    // Proven links and links still being proven.
    std::vector<LinkPtr> allLinks() const;
    // Links still being proven for more than `limit` seconds.
    std::vector<LinkPtr> unprovenLongerThan(double limit) const;
    // Forgets a closed link: its requests are asked again on the others
    // (the share's writer forgets them), and another link becomes the main
    // one. Without links the other side's list and what it was sent are
    // forgotten: it may have restarted. False when it was no proven link.
    bool drop(const LinkPtr& link, SyncWriters& writers);

    // Fetching.
    // Whether nothing is fetched, waiting or being put in place.
    bool idleFetching() const;
    // Requests in flight over every link.
    int outstanding() const;
    // The link with the fewest requests in flight, the first on a tie, that
    // may carry requests of `path`; none when every link still owes
    // answers of an abandoned version of it.
    LinkPtr leastBusy(const SyncWriter& writer, const QString& path) const;
    // Requests unanswered for more than `limit` seconds are asked again
    // (the share's writer forgets them).
    void expireRequests(double limit, SyncWriters& writers);
    // Books the request of piece `index` of `generation` on `on`.
    void request(quint64 generation, int index, const LinkPtr& on);
    // Takes the answer to piece `index` of `generation` on `link` off the
    // books: false when it was not in flight there.
    bool answered(const PeerLink* link, quint64 generation, int index);
    // The file of `generation` has every byte: it moves from the files
    // being fetched to the complete ones, its partial file (in `folder`)
    // taken from the writer still open. False when it was no longer fetched
    // or its file no longer open.
    bool completed(quint64 generation, SyncWriters& writers, const std::optional<QString>& folder);
    // Stops fetching the file of `generation`; the share's writer deletes
    // its partial file.
    void cancel(quint64 generation, SyncWriters& writers);
    // A file that could not be fetched or put in place: its tries and pause.
    void failed(const Job& job, const QString& problem);
    // Whether a failed file is due to be tried again.
    bool retryDue() const;
    // Drops failures of versions other than the ones `wanted` names.
    void keepFailures(const QHash<QString, FileState>& wanted);
    // Closes the descriptors of complete files not yet flushed and forgets them.
    void discardComplete();
    // The share was paused or removed: nothing more is fetched. A removed
    // share's complete files are given up too; a paused share's are still
    // put in place.
    void tearDown(bool removed);

    // Serving.
    // Begins counting a run of serving against this side's files (the
    // listing, else `baseline`) the other side lacks.
    void beginServing(const QMap<QString, FileState>& baseline);
    // Books `bytes` of `path` served at `now`.
    void served(const QString& path, qint64 bytes, platform::Instant now);
};
