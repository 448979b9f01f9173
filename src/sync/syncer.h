#pragma once

#include "model/file_state.h"
#include "model/link_payload.h"
#include "model/rate_meter.h"
#include "model/readout.h"
#include "model/sync_share.h"
#include "net/dialer.h"
#include "net/key_table.h"
#include "net/link_owner.h"
#include "net/peer_link.h"
#include "net/wire_crypto.h"
#include "net/wire_message.h"
#include "platform/clock.h"
#include "platform/clock_timer.h"
#include "platform/file_mark.h"
#include "sync/live_share.h"
#include "sync/sync_place.h"
#include "sync/sync_plan.h"
#include "sync/sync_scan.h"
#include "sync/sync_serve.h"
#include "sync/sync_status.h"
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
// connections, and one LiveShare per share with live connection and transfer
// state, which it makes, routes links and messages to, and drops. Created
// once by the central model and kept for the life of the process.
//
// Lives on the main thread and changes its state only there. Links report on
// their own queues and hand over through onMain (piece replies, once fetching
// joins, are written on the link's queue). The key table is the only member
// read off the main thread (by the listener's key lookup), under its own lock.
class Syncer : public QObject, public LinkOwner {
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

    using Status = SyncStatus;

    // One file the pulling side will fetch.
    using Job = SyncPlan::Job;

    using LinkPtr = std::shared_ptr<PeerLink>;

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
    // The listener's links: those whose key is in `keys`.
    const LinkKeys& linkKeys() const override;
    bool holdsLink(const QUuid& transferID) const override;
    void adoptLink(std::shared_ptr<PeerLink> link) override;
    void dialBack(const CallbackRequest& request);
    // The candidates of a connect cycle, best first.
    static std::vector<Dialer::Candidate> candidates(const SyncShare& share, const LinkPayload& payload);

    // The heartbeat: called by the timer every 2 s; tests call it directly.
    void tick();
    int ticks() const { return ticks_; }
    bool dirty() const { return dirty_; }

    // The live state of a share, none when it has none; for tests and views.
    const LiveShare* liveState(const QUuid& id) const;

    // Whether folders are only polled, never watched (a test setting).
    static bool pollOnly();

    // Tests: sees every piece request before it is served (main thread); a
    // request it answers false for is left unanswered, holding the other
    // side's fetch back.
    std::function<bool(const SyncGetHeader&)> serveHook;
    // Tests: passed to place() for every file this engine puts in place.
    SyncPlace::RenameHook renameHook;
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
    static_assert(farPieceSize == SyncServe::maxServedPiece, "pieces are served up to the largest this side asks for");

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
    LiveShare& peer(const QUuid& id);
    std::shared_ptr<LiveShare> peerHandle(const QUuid& id) const;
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
    QCoro::Task<> connectTask(QUuid id, std::shared_ptr<LiveShare> live, SyncShare copy, LinkPayload payload,
        WireCrypto crypto, WireMessage hello);
    void postCallback(const QUuid& id, const LinkPayload& payload);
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
    void openExtra(
        const QUuid& id, std::shared_ptr<LiveShare> live, const QString& host, quint16 port, const WireCrypto& crypto);
    void answerDialBack(const QUuid& id, const WireMessage& message, const LinkPtr& link);
    void dialExtraBack(
        const QUuid& id, std::shared_ptr<LiveShare> live, const QString& host, quint16 port, const WireCrypto& crypto);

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
    bool needsScan(const QUuid& id, const LiveShare& peer) const;
    void plan(const QUuid& id);
    // A list from the other side, read on the pool: `files` none when it
    // did not read; `behind` is listBehindDisk's answer for it.
    struct ArrivedList {
        std::optional<QMap<QString, FileState>> files;
        bool tooMany = false;
        bool impossible = false;
        bool behind = false;
    };
    void listArrived(const QUuid& id, const std::shared_ptr<LiveShare>& live, quint64 seq, ArrivedList list);
    // Sends this side's list, unless it holds more files than a list may.
    void sendList(const QUuid& id, const std::shared_ptr<LiveShare>& live, const QMap<QString, FileState>& files);
    // The second half of planning, on the main thread: the decision becomes
    // the share's baselines, job queue and status; files in `skip` are not
    // queued. Takes only as long as the queue needs filtering.
    void applyPlan(const QUuid& id, LiveShare& live, SyncPlan::Prepared& ready, const QSet<QString>& skip);
    void planned(const QUuid& id, const std::shared_ptr<LiveShare>& live, std::shared_ptr<SyncPlan::Prepared> ready);
    void schedule(const QUuid& id);
    void serve(const SyncGetHeader& request, const QString& root, const LinkPtr& link);
    void noteServing(const QUuid& id, const SyncGetHeader& request);
    void endServing(const QUuid& id);
    void updateWatchers();
    void startNextJob(const QUuid& id);
    // Begins the next queued file; false when none could be begun.
    bool beginNext(const QUuid& id, LiveShare& live);
    // The file of `generation` has every byte: on to the next group.
    void completed(const QUuid& id, LiveShare& live, quint64 generation);
    // Flushes the complete files as one group when none is being flushed.
    void flushComplete(const QUuid& id, const std::shared_ptr<LiveShare>& live);
    // Whether a paused share's earlier live state is still putting `path`
    // in place: it is not begun again until that is over.
    bool settling(const QUuid& id, const QString& path) const;
    // The earlier live state of a share is done with its last files.
    void settled(const QUuid& id, const std::shared_ptr<LiveShare>& live);
    void flushed(const QUuid& id, const std::shared_ptr<LiveShare>& live,
        const std::shared_ptr<std::vector<LiveShare::Complete>>& group,
        const std::shared_ptr<std::vector<QString>>& errors);
    using Placement = SyncPlace::Placement;
    void placedGroup(const QUuid& id, const std::shared_ptr<LiveShare>& live,
        const std::shared_ptr<std::vector<std::pair<Job, Placement>>>& placed);
    // Books a finished (or failed) file in the baselines and, with
    // `showStatus`, the status.
    void book(const QUuid& id, LiveShare& live, const Job& job, const Placement& placement, bool showStatus = true);
    static void piece(const std::shared_ptr<SyncWriters>& writers, QPointer<Syncer> self, const QUuid& id,
        const WireMessage& message, const LinkPtr& link);
    void arrived(const QUuid& id, const SyncPieceHeader& header, int result, qint64 bytes, const LinkPtr& link,
        quint64 generation);
    void cancelJob(const QUuid& id, quint64 generation);
    // After a scan: stores the listing, sends it when due and plans.
    void scanned(const QUuid& id, const std::shared_ptr<LiveShare>& live, bool force, const SyncScan::Listing& listing);

    App& app_; // outlives the engine
    std::vector<SyncShare> shares_;
    QHash<QUuid, Status> status_;
    // Shared with the listener's key lookup, which may outlive a stray task.
    std::shared_ptr<KeyTable> keys_;
    QHash<QUuid, std::shared_ptr<LiveShare>> live_;
    // Live states of paused shares still putting their last files in
    // place, by share.
    QMultiHash<QUuid, std::shared_ptr<LiveShare>> settling_;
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
