#pragma once

#include "model/file_state.h"
#include "model/link_payload.h"
#include "model/rate_meter.h"
#include "model/readout.h"
#include "model/sync_share.h"
#include "net/dialer.h"
#include "net/key_table.h"
#include "net/peer_link.h"
#include "net/wire_crypto.h"
#include "net/wire_message.h"
#include "platform/clock.h"
#include "platform/clock_timer.h"
#include "platform/file_mark.h"
#include "sync/sync_writer.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class Account;
class PortMapper;
struct SyncPieceHeader;
namespace platform {
class FolderWatcher;
}
struct CallbackRequest;
struct SyncGetHeader;

// The folder-sync engine: the shares of this computer, their live status for
// the views, the key table through which the listener recognises a share's
// connections, and the live connection state of each share. Created once by
// the central model and kept for the life of the process.
//
// Lives on the main thread and changes its state only there. Links report on
// their own queues and hand over through onMain (piece replies, once fetching
// joins, are written on the link's queue). The key table is the only member
// read off the main thread (by the listener's key lookup), under its own lock.
class Syncer : public QObject {
    Q_OBJECT

public:
    // What the engine needs of the rest of the application, implemented once
    // by the application (AppHooks) and by a fake in tests; it outlives the
    // engine. Main thread.
    class App {
    public:
        virtual ~App() = default;
        // None in a set-up without port mapping or account.
        virtual PortMapper* portMapper() = 0;
        virtual Account* account() = 0;
        // The user's name for peers.
        virtual QString displayName() = 0;
        // Shows the share in the main window.
        virtual void selectSync(const QUuid& id) = 0;
        // A user notification without a file to reveal.
        virtual void notify(const QString& title, const QString& body) = 0;
        // Writes the saved state.
        virtual void save() = 0;
        // The same on a worker: the state of a share of many files takes
        // long to encode and write. `written` runs on the main thread once
        // it (or a newer state) is on the disk.
        virtual void saveInBackground(std::function<void()> written) = 0;
    };

    // The live status of one share for the views; never saved.
    struct Status {
        QString text;
        bool connected = false;
        int pendingFiles = 0;
        qint64 batchBytes = 0;
        qint64 batchDone = 0;
        std::optional<QString> current;
        std::optional<Readout> readout;
        friend bool operator==(const Status&, const Status&) = default;
    };

    // One file the pulling side will fetch.
    struct Job {
        QString path;
        FileState state;
        bool conflictFirst = false;
        std::optional<FileState> localBefore;
    };

    using LinkPtr = std::shared_ptr<PeerLink>;

    // One file being fetched.
    struct Fetch {
        Job job;
        int pieceSize = 1'048'576;
        int pieces = 0;
        QSet<int> done;
        // The lowest piece index not yet known to be asked for or done.
        int next = 0;
        std::map<int, platform::Instant> requested;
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
    // Files whose bytes are all in but not yet in place, at most.
    static constexpr int maxFinishing = 256;

    // What a link's own queue keeps of the link's proof: enough to open the
    // other side's frames with the link's own key from the frame after its
    // proof on. Made on the main thread before the link's handlers are
    // installed, then touched only on the link's queue.
    struct QueueProof {
        SyncShare::Role role = SyncShare::Role::host;
        QUuid id;
        QByteArray nonce;
        std::optional<QByteArray> secret;
        // A guest without the share's pair secret: it proves with the one
        // the host offers, else with `fallback`.
        bool takesOffer = false;
        std::optional<QByteArray> fallback;
        std::optional<QByteArray> peerNonce;
        bool switched = false;
    };
    // Follows the proof messages of a link on its queue and moves the link
    // to its own key for reading once the other side's proof has come.
    static void followProof(QueueProof& proof, const WireMessage& message, PeerLink& link);
    // The key of one direction of a proven link, the one `sender` writes
    // with: only the two linked computers can make it, so nobody else can add
    // a frame to the link, not even by relaying both sides' proofs between
    // them; nor can a frame be turned back to the side that sealed it.
    static WireCrypto linkKey(const QByteArray& secret, const QUuid& id, const QByteArray& hostNonce,
        const QByteArray& guestNonce, SyncShare::Role sender);

    // A link of a share on its way to being proven (see Peer::unproven).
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

    // The live connection and transfer state of one share.
    struct Peer {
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
    };

    explicit Syncer(App& app, QObject* parent = nullptr);
    ~Syncer() override;

    // The observed state.
    const std::vector<SyncShare>& shares() const { return shares_; }
    void setShares(std::vector<SyncShare> shares);
    const QHash<QUuid, Status>& status() const { return status_; }
    // A missing entry reads as the empty status.
    Status statusOf(const QUuid& id) const { return status_.value(id); }
    const SyncShare* find(const QUuid& id) const;

    // Registers the keys, starts the heartbeat, dials accepted guest shares
    // and sets every idle text. Called once by the model after loading.
    void start();

    // A new hosted share of `folder`, first in the list, its key registered.
    SyncShare create(const QString& folder, bool readWrite, const QString& name, const QString& company,
        const QStringList& recipients);
    LinkPayload payload(const SyncShare& share);
    // A sync code or link opened here; nothing, or the problem for the user.
    std::optional<QString> open(const LinkPayload& payload, const std::optional<QString>& linkID);
    void accept(const QUuid& id, const QString& parent);
    void pause(const QUuid& id, bool notify);
    void resume(const QUuid& id);
    void remove(const QUuid& id);
    void retryWaitingNow();
    bool isBusy() const;
    // Withdraws the link records of removed hosted shares that could not be
    // withdrawn when they were removed; the model calls it once the account
    // is verified.
    void withdrawPending();

    // The folder name a share's name becomes inside the chosen parent: one
    // plain name, never a path; none for a name that can't be one.
    static std::optional<QString> folderName(const QString& shareName);

    KeyTable& keys() { return *keys_; }
    // The same table for a key lookup that may outlive the engine.
    std::shared_ptr<KeyTable> sharedKeys() const { return keys_; }
    // The ids of the unpaused shares this computer hosts.
    std::vector<QUuid> hostedShareIDs() const;

    // Connections.
    void connect(const QUuid& id);
    void adopt(LinkPtr link);
    void dialBack(const CallbackRequest& request);
    // The candidates of a connect cycle, best first.
    static std::vector<Dialer::Candidate> candidates(const SyncShare& share, const LinkPayload& payload);

    // The heartbeat: called by the timer every 2 s; tests call it directly.
    void tick();
    int ticks() const { return ticks_; }
    bool dirty() const { return dirty_; }

    // The live state of a share, none when it has none; for tests and views.
    const Peer* liveState(const QUuid& id) const;

    // Scanning; pure, any thread.
    // The part of a folder a listing covers, by paths relative to it ("" is
    // the folder itself): the files directly in `folders`, and every file
    // below `trees`.
    struct Scope {
        QStringList folders;
        QStringList trees;
    };
    struct Listing {
        QMap<QString, FileState> files;
        // False when the folder, or a folder inside it, could not be read:
        // such a listing is never sent or planned with.
        bool readable = false;
        FolderIdentity folder;
        // Set for a listing of part of the folder: `files` then holds only
        // the files inside it.
        std::optional<Scope> scope;
    };
    // The files of `folder`, or of the part `scope` names of it.
    static Listing list(const QString& folder, const std::optional<Scope>& scope = std::nullopt);
    // `files` with the part a listing covers replaced by what it found there.
    static QMap<QString, FileState> merged(QMap<QString, FileState> files, const Listing& part);
    // The files of `folder`; none when it can't be read.
    static std::optional<QMap<QString, FileState>> scan(const QString& folder);
    // The state of the regular file at `path` (a symbolic link is not followed).
    static std::optional<FileState> state(const QString& path);
    // The path of `relative` inside `root`; none for a path that may not be
    // used: empty, absolute, with "." or ".." parts, hidden or partial-file
    // names, or names the folder scan would never list.
    static std::optional<QString> resolve(const QString& root, const QString& relative);
    // The parts of an accepted relative path (resolve's rules).
    static std::optional<QStringList> parts(const QString& relative);
    // Two states of the same version: equal sizes, times less than 1 s apart.
    static bool same(const FileState& a, const FileState& b);
    // Whether the other side's edit of a file edited on both sides replaces
    // this side's (which is then kept as a conflict copy): the later one
    // wins, and of two equally old the larger.
    static bool otherWins(const FileState& other, const FileState& mine);
    // Paths in the order planning visits them: by the Unicode scalar values
    // of their composed (NFC) forms.
    static QStringList sortedPaths(QStringList paths);
    // The list from the other side without entries it may not name; none
    // when a number in it is out of bounds (the whole list is then refused).
    static std::optional<QMap<QString, FileState>> checkedList(const QMap<QString, FileState>& files);
    static bool pollOnly();

    // One planning pass over the lists and baselines of a share.
    struct Decision {
        std::vector<Job> jobs;
        // Local files the other side deleted, to go to the trash.
        QStringList trash;
        QMap<QString, FileState> local;
        QMap<QString, FileState> remote;
        // Whether `local` or `remote` differ from the baselines planned from.
        bool changed = false;
    };
    static Decision decide(const QMap<QString, FileState>& remoteList, const QMap<QString, FileState>& localList,
        QMap<QString, FileState> remoteBase, QMap<QString, FileState> localBase, bool readOnlyGuest);

    // Putting a fetched file in place: the file-system half of finishing it.
    struct Placement {
        enum class Kind {
            placed, // the fetched file holds the name
            keptLocal, // the local file stays as it is; the fetched one is given up
            failed, // nothing was put in place (the local file, if any, is where it was or in its copy)
        };
        Kind kind = Kind::failed;
        // The name of the conflict copy made in the file's folder.
        std::optional<QString> copy;
        // What went wrong, for people; empty when nothing did.
        QString problem;
        // The state of the file under the name afterwards (none when there is
        // no regular file there).
        std::optional<FileState> state;
        // The file the rename put under the name, when one did.
        std::optional<platform::FileMark> mark;
    };
    // Called before each rename of a placement with the names in the file's
    // folder; tests use it to change the folder at that moment.
    using RenameHook = std::function<void(const QString& from, const QString& to)>;
    // Moves the local file of `job` below `root` aside as a conflict copy
    // where it holds changes of its own (named after `computer` and `at`),
    // then puts the fetched file, its partial file or (for an empty file) a
    // new empty one, in its place with one rename. The local file is never
    // deleted: when its copy can't be made it stays and the fetched file is
    // given up. Main thread (it works on the shared folder).
    // With `flushFolder` false the caller flushes the file's folder.
    static Placement place(const QString& root, const Job& job, bool partial, bool readOnlyGuest,
        const QString& computer, const QDateTime& at, const RenameHook& beforeRename = {}, bool flushFolder = true);
    // Flushes the folders (relative to `root`) of renamed files to stable
    // storage; the first error, empty when none. Any thread.
    static QString flushFolders(const QString& root, const QStringList& folders);

    // "{base} (conflict from {computer} {time}){.ext}" for the file `leaf`.
    static QString conflictName(const QString& leaf, const QString& computer, const QDateTime& at);
    // This computer's name in conflict copies.
    static QString computerName();

    // The piece a request asks for, read from the shared folder `root`; none
    // when it may not or can't be served (the file changed, the piece lies
    // beyond its end, numbers out of bounds, a path refused). Any thread.
    static std::optional<QByteArray> readPiece(const SyncGetHeader& request, const QString& root);

    // Tests: sees every piece request before it is served (main thread); a
    // request it answers false for is left unanswered, holding the other
    // side's fetch back.
    std::function<bool(const SyncGetHeader&)> serveHook;
    // Tests: passed to place() for every file this engine puts in place.
    RenameHook renameHook;
    // Tests: runs on a pool thread before each group of complete files is
    // flushed.
    std::function<void()> flushHook;

    // Work on large file lists that is kept off the main thread.
    enum class Work {
        readList, // an arriving list is read and checked
        planList, // a planning pass
        writeList, // this side's list is written for sending
    };
    // Tests: called on the thread that does it, as it begins.
    std::function<void(Work)> workHook;

    // For tests: whether the share's folder is watched.
    bool watching(const QUuid& id) const;

    static constexpr int nearPieceSize = 1'048'576;
    static constexpr int farPieceSize = 4'194'304;
    // Sizes from the other side beyond this are refused (a petabyte).
    static constexpr qint64 maxFileSize = qint64(1) << 50;
    // Modification times from the other side beyond this many seconds from
    // 1970 either way are refused (about 3,000 years).
    static constexpr double maxTime = 1e11;
    // The largest piece this side serves.
    static constexpr qint64 maxServedPiece = farPieceSize;

    // The most files one list may hold, from either side: a list of a
    // million files costs half a gigabyte and seconds to read and plan.
    // A longer list is refused (and this side's own not sent), and the
    // share's status says so.
    static constexpr int maxListFiles = 250'000;
    // Lists and plans of more entries than this are read, planned and
    // written on the pool; smaller ones, done in a few milliseconds, inline.
    static constexpr int inlineListFiles = 20'000;

    static constexpr double silenceLimit = 25.0;
    static constexpr double servingQuietLimit = 4.0;
    static constexpr double requestLimit = 90.0;
    static constexpr int nearLinks = 8;
    static constexpr int farLinks = 16;
    static constexpr int maxDialBackLinks = 64;
    // Links of one share at most, proven ones and ones still being proven.
    static constexpr int maxLinks = farLinks;
    static constexpr int maxUnproven = 16;
    // Seconds a link has to be proven in.
    static constexpr double pairLimit = 10.0;
    // A host answers one dial-back message per share in this many seconds.
    static constexpr double dialBackSpacing = 15.0;
    // Descriptors left free when links are opened: running out makes files
    // and connections fail and can take the process down.
    static constexpr int descriptorReserve = 64;
    // The version of the link proof this side takes part in.
    static constexpr int pairVersion = 1;
    static constexpr int nonceBytes = 16;
    static constexpr int pairSecretBytes = 32;
    // The proof one side gives on a link: HMAC-SHA256 under the pair secret
    // of a label, the prover's role, the share id and both challenges.
    static QByteArray pairProof(const QByteArray& secret, SyncShare::Role prover, const QUuid& id,
        const QByteArray& hostNonce, const QByteArray& guestNonce);
    // The bytes of Base64 text of exactly `size` bytes; none otherwise.
    static std::optional<QByteArray> decodeExact(const std::optional<QString>& text, qsizetype size);

signals:
    void changed();

private:
    Peer& peer(const QUuid& id);
    std::shared_ptr<Peer> peerHandle(const QUuid& id) const;
    int indexOf(const QUuid& id) const;
    void setStatus(const QUuid& id, const std::function<void(Status&)>& change);
    void refreshIdle(const QUuid& id);
    QString idleText(const SyncShare& share) const;
    // Forgets the share's live state; its links close after `closeAfter` seconds.
    void teardown(const QUuid& id, double closeAfter = 0);
    void applyKey(const SyncShare& share);
    std::optional<WireCrypto> keyOf(const SyncShare& share) const;
    void editShare(const QUuid& id, const std::function<void(SyncShare&)>& change);
    void tellStopped(const QUuid& id);
    QCoro::Task<> withdrawTask(QString linkID);
    void save();

    // Connections.
    WireMessage hello();
    QCoro::Task<> connectTask(QUuid id, std::shared_ptr<Peer> live, SyncShare copy, LinkPayload payload,
        WireCrypto crypto, WireMessage hello);
    void postCallback(const QUuid& id, const LinkPayload& payload);
    QCoro::Task<> postCallbackTask(CallbackRequest request, QString to);
    void waitForHost(const QUuid& id);
    QCoro::Task<> dialBackTask(QUuid id, QStringList hosts, quint16 port, WireCrypto crypto);
    // Takes a new link of the share in: it starts proving itself and joins
    // the share once proven.
    void attach(const QUuid& id, const LinkPtr& link, bool main);
    void installHandlers(const QUuid& id, const LinkPtr& link, std::shared_ptr<QueueProof> proof = nullptr);
    // A proven link joins the share.
    void join(const QUuid& id, const LinkPtr& link, bool main);
    // A message on a link still being proven.
    void handleUnproven(const QUuid& id, const WireMessage& message, const LinkPtr& link);
    void pairStep(const QUuid& id, const WireMessage& message, const LinkPtr& link);
    void proven(const QUuid& id, const LinkPtr& link);
    // Drops a link still being proven, with a status text for the user
    // when it says something the user should know.
    void refuse(const QUuid& id, LinkPtr link, const QString& why, const QString& status = {});
    void closed(const QUuid& id, const LinkPtr& link);
    void openMore(const QUuid& id);
    // How many of `wanted` new links the process's open-file limit leaves
    // room for; when none, the share's status says why.
    int affordableLinks(const QUuid& id, int wanted);
    QCoro::Task<> openExtra(QUuid id, std::shared_ptr<Peer> live, QString host, quint16 port, WireCrypto crypto);
    void answerDialBack(const QUuid& id, const WireMessage& message, const LinkPtr& link);
    QCoro::Task<> dialExtraBack(QUuid id, std::shared_ptr<Peer> live, QString host, quint16 port, WireCrypto crypto);

    // Messages.
    void handle(const QUuid& id, const WireMessage& message, const LinkPtr& link);
    void handleHello(const QUuid& id, const WireMessage& message, const LinkPtr& link);

    // Scanning, planning, fetching and serving: the points where they join.
    // Lists the folder again; with `force` the list is sent even when it did
    // not change. With neither `force` nor `full`, only the folders the
    // watcher saw change are listed when that is known to be enough.
    void scanSoon(const QUuid& id, bool force, bool full = false);
    // Seconds between scans of the whole folder while it is watched.
    double backstop(const platform::FolderWatcher& watcher) const;
    bool needsScan(const QUuid& id, const Peer& peer) const;
    void plan(const QUuid& id);
    // A list from the other side, read on the pool: `files` none when it
    // did not read; `behind` is listBehindDisk's answer for it.
    struct ArrivedList {
        std::optional<QMap<QString, FileState>> files;
        bool tooMany = false;
        bool impossible = false;
        bool behind = false;
    };
    void listArrived(const QUuid& id, const std::shared_ptr<Peer>& live, quint64 seq, ArrivedList list);
    // Sends this side's list, unless it holds more files than a list may.
    void sendList(const QUuid& id, const std::shared_ptr<Peer>& live, const QMap<QString, FileState>& files);
    // A decision made ready for the main thread: its jobs as the queue, the
    // bytes they hold, and the version each names, by path.
    struct Plan {
        Decision d;
        std::deque<Job> queue;
        qint64 total = 0;
        QHash<QString, FileState> states;
    };
    // Any thread.
    static std::shared_ptr<Plan> prepare(Decision d);
    // The second half of planning, on the main thread: the decision becomes
    // the share's baselines, job queue and status; files in `skip` are not
    // queued. Takes only as long as the queue needs filtering.
    void applyPlan(const QUuid& id, Peer& live, Plan& ready, const QSet<QString>& skip);
    void planned(const QUuid& id, const std::shared_ptr<Peer>& live, std::shared_ptr<Plan> ready);
    // Whether a file the other side changed (in `remote`, against the
    // baseline `base`) is no longer on the disk in `folder` as this side's
    // last scan (`local`) found it: planning against that scan would take an
    // edit made here before the list came for one made after planning. Any
    // thread.
    static bool listBehindDisk(const QString& folder, const QMap<QString, FileState>& remote,
        const QMap<QString, FileState>& local, const QMap<QString, FileState>& base);
    void schedule(const QUuid& id);
    void serve(const SyncGetHeader& request, const QString& root, const LinkPtr& link);
    void noteServing(const QUuid& id, const SyncGetHeader& request);
    void endServing(const QUuid& id);
    void updateWatchers();
    void startNextJob(const QUuid& id);
    // Begins the next queued file; false when none could be begun.
    bool beginNext(const QUuid& id, Peer& live);
    // The file of `generation` has every byte: on to the next group.
    void completed(const QUuid& id, Peer& live, quint64 generation);
    // Flushes the complete files as one group when none is being flushed.
    void flushComplete(const QUuid& id, const std::shared_ptr<Peer>& live);
    // Whether a paused share's earlier live state is still putting `path`
    // in place: it is not begun again until that is over.
    bool settling(const QUuid& id, const QString& path) const;
    // The earlier live state of a share is done with its last files.
    void settled(const QUuid& id, const std::shared_ptr<Peer>& live);
    void flushed(const QUuid& id, const std::shared_ptr<Peer>& live,
        const std::shared_ptr<std::vector<Complete>>& group, const std::shared_ptr<std::vector<QString>>& errors);
    void placedGroup(const QUuid& id, const std::shared_ptr<Peer>& live,
        const std::shared_ptr<std::vector<std::pair<Job, Placement>>>& placed);
    // Books a finished (or failed) file in the baselines and, with
    // `showStatus`, the status.
    void book(const QUuid& id, Peer& live, const Job& job, const Placement& placement, bool showStatus = true);
    // A file that could not be fetched or put in place.
    void failed(Peer& live, const Job& job, const QString& problem);
    // Whether nothing is fetched, waiting or being put in place.
    static bool idleFetching(const Peer& live);
    static void piece(const std::shared_ptr<SyncWriters>& writers, QPointer<Syncer> self, const QUuid& id,
        const WireMessage& message, const LinkPtr& link);
    void arrived(const QUuid& id, const SyncPieceHeader& header, int result, qint64 bytes, const LinkPtr& link,
        quint64 generation);
    void cancelJob(const QUuid& id, quint64 generation);
    // After a scan: stores the listing, sends it when due and plans.
    void scanned(const QUuid& id, const std::shared_ptr<Peer>& live, bool force, const Listing& listing);
    // Moves the file the other side deleted to the trash, unless it changed
    // since the scan that listed it in state `scanned`. Any thread.
    static void trash(const QString& root, const QString& relative, const FileState& scanned);

    App& app_; // outlives the engine
    std::vector<SyncShare> shares_;
    QHash<QUuid, Status> status_;
    // Shared with the listener's key lookup, which may outlive a stray task.
    std::shared_ptr<KeyTable> keys_;
    QHash<QUuid, std::shared_ptr<Peer>> live_;
    // Live states of paused shares still putting their last files in
    // place, by share.
    QMultiHash<QUuid, std::shared_ptr<Peer>> settling_;
    // Shared with the handlers of every link, which write pieces on their
    // own queues and may outlive the engine.
    std::shared_ptr<SyncWriters> writers_;
    struct Watch {
        QString path;
        std::unique_ptr<platform::FolderWatcher> watcher;
        // Changes before this were not seen.
        platform::Instant since;
    };
    std::map<QUuid, Watch> watchers_;
    QHash<QUuid, platform::Instant> changedAt_;
    QTimer timer_;
    int ticks_ = 0;
    bool dirty_ = false;
};
