#pragma once

#include "arrival_inbox.h"
#include "files/piece_writer.h"
#include "incoming_session.h"
#include "model/cloud_info.h"
#include "model/incoming_transfer.h"
#include "model/link_payload.h"
#include "model/readout.h"
#include "net/dialer.h"
#include "net/link_owner.h"
#include "platform/clock.h"
#include "platform/clock_timer.h"
#include "service/callback_request.h"
#include "service/inbox_item.h"
#include "service/link_lookup.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Account;
class CallbackRegistry;
class ContactBook;
class PeerLink;
class PortMapper;
class WireCrypto;
class WriterTable;
struct CheckedManifest;
struct WireMessage;

// The receiving engine: turns a pasted code or link into an incoming
// transfer, reaches its sender, pulls the pieces over one or more links into
// partial files and finishes the transfer's folder with its receipt. Created
// once by the central model and kept for the life of the process. It owns
// the records and, for each transfer being reached or received, one
// IncomingSession holding the live state; it routes links, pieces and the
// heartbeat to them.
//
// Threads: every member lives on the main thread, with one exception: link
// threads write arriving pieces through `writers_` (a WriterTable, its own
// lock) and only then hand the outcome to the main thread. Link handlers hold
// the engine through a QPointer they dereference on the main thread only.
// Debug builds assert the main thread in the members that change state.
class Receiver : public QObject, public LinkOwner {
    Q_OBJECT

public:
    using LinkPtr = std::shared_ptr<PeerLink>;

    // What the engine needs of the rest of the application, implemented once
    // by the application (AppHooks) and by a fake in tests. Every member is
    // pure, so a part that is not wired yet says so in the implementation.
    // The implementation outlives the engine. Main thread.
    class App {
    public:
        virtual ~App() = default;

        // The user's display name, sent in hello and written in receipts.
        virtual QString displayName() = 0;
        // None in a set-up without port mapping or account.
        virtual PortMapper* portMapper() = 0;
        virtual Account* account() = 0;
        // The shared address book, noting the senders whose manifests arrive.
        virtual ContactBook& contacts() = 0;
        // The keys of transfers waiting for their sender to dial back; the
        // listener looks them up on its queues.
        virtual CallbackRegistry& callbackRegistry() = 0;
        // Writes the saved state (and what hangs on it).
        virtual void save() = 0;
        // The same without holding up the main thread: `written` runs on the
        // main thread once a state at least as new as the engine's at this
        // call is on the disk.
        virtual void saveInBackground(std::function<void()> written) = 0;
        // Shows the incoming transfer in the main window.
        virtual void selectIncoming(const QUuid& id) = 0;
        // A user notification; `reveal` is a file or folder to show on a click.
        virtual void notify(const QString& title, const QString& body, const std::optional<QString>& reveal) = 0;
        // Payloads of other kinds, handed to their engines; a text when refused.
        virtual std::optional<QString> openSync(const LinkPayload& payload, const std::optional<QString>& linkID) = 0;
        virtual std::optional<QString> openDrop(const LinkPayload& payload, const std::optional<QString>& linkID) = 0;
        // The sender's logo: stored for the transfer (true when kept), given
        // to a folder as its icon, forgotten with the transfer.
        virtual bool storeLogo(const QByteArray& png, const QUuid& id) = 0;
        virtual void applyLogoIcon(const QString& folder, const QUuid& id) = 0;
        virtual void forgetLogo(const QUuid& id) = 0;
    };

    enum class CallbackOutcome { asked, notSignedIn, senderNotSignedIn, unreachableHere };

    // `app` outlives the engine.
    explicit Receiver(App& app, QObject* parent = nullptr);
    ~Receiver() override;

    App& app() const { return app_; }

    // Every incoming transfer, newest first. The model restores it before start().
    const std::vector<IncomingTransfer>& transfers() const { return transfers_; }
    void setTransfers(std::vector<IncomingTransfer> transfers);
    const QHash<QUuid, Readout>& readouts() const { return readouts_; }

    // Starts the tick and reconnects accepted transfers that were on their way.
    void start();
    // A link the sender dialled back to this computer.
    void adoptCallback(const LinkPtr& link);
    // The listener's links: dial-backs of transfers this computer has, keyed
    // by the callback registry.
    const LinkKeys& linkKeys() const override;
    bool holdsLink(const QUuid& transferID) const override;
    void adoptLink(std::shared_ptr<PeerLink> link) override;

    // Opens a long code, web link, short code or address. Nothing on success,
    // else a sentence saying why nothing was opened.
    QCoro::Task<std::optional<QString>> open(QString text, std::optional<InboxItem> item = std::nullopt);
    // The same, with the kind of the problem for callers that act on it.
    QCoro::Task<std::optional<Links::OpenProblem>> openLink(QString text, std::optional<InboxItem> item = std::nullopt);
    // A package a receiving link took: listed first and accepted at once
    // into a new folder inside `folder`, shown under the link's label `box`.
    // Nothing when a transfer with the payload's id is already listed.
    void openDrop(
        const LinkPayload& payload, const std::optional<QString>& linkID, const QString& folder, const QString& box);
    // Accepts the transfer into a new folder inside `folder`, leaving out `skip`.
    void accept(const QUuid& id, const QString& folder, const std::set<qint64>& skip);
    void pause(const QUuid& id);
    void resume(const QUuid& id);
    void stop(const QUuid& id);
    void deleteTransfer(const QUuid& id);
    void retryWaitingNow();

    static QString waitingNote(CallbackOutcome outcome, const QString& name);
    // The pause after a failed cloud copy before a wait tries it again:
    // KESTROVE_CLOUD_RETRY_SECONDS when it holds a number, else 120; read once.
    static double cloudRetrySeconds();
    // The final location of one file of a transfer; always inside its folder.
    static QString finalURL(const IncomingTransfer& transfer, const FileEntry& entry);

    // The live state of a transfer, for the views and tests; null when none.
    const IncomingSession* liveState(const QUuid& id) const;
    // When fetching the transfer from its cloud copy was last given up in
    // this run; none when it never was.
    std::optional<platform::Instant> cloudFailedAt(const QUuid& id) const;
    // One pass of the engine's heartbeat (run by its 2 s timer).
    void tick();

signals:
    void changed();

private:
    // Records.
    IncomingTransfer* find(const QUuid& id);
    int indexOf(const QUuid& id) const;
    // Changes one record through the observed list: notifies when it differs.
    bool edit(const QUuid& id, const std::function<void(IncomingTransfer&)>& change);
    // A record changed by the user or a connection event: dirty.
    void touched();
    // Per-piece changes: dirty, one coalesced notification.
    void notifyLater();
    void setReadout(const QUuid& id, std::optional<Readout> readout);

    // Reaching the sender.
    void connect(const QUuid& id);
    QCoro::Task<> connectTask(QUuid id, std::shared_ptr<IncomingSession> live, IncomingTransfer copy,
        LinkPayload payload, std::shared_ptr<WireCrypto> crypto, std::shared_ptr<WireMessage> hello);
    IncomingSession& liveFor(const QUuid& id);
    std::shared_ptr<IncomingSession> liveHandle(const QUuid& id) const;
    WireMessage hello();
    std::vector<Dialer::Candidate> candidates(const IncomingTransfer& transfer, const LinkPayload& payload);
    void attachMain(const QUuid& id, const LinkPtr& link, const QString& host, quint16 port);
    void attachBulk(const QUuid& id, const LinkPtr& link);
    void teardown(const QUuid& id);
    void closeLater(std::vector<LinkPtr> links, double seconds);
    void waitForSender(const QUuid& id);
    CallbackOutcome postCallback(const QUuid& id, const LinkPayload& payload);
    QCoro::Task<> postCallbackTask(CallbackRequest request, QString to);
    static QString callbackOutcomeName(CallbackOutcome outcome);
    void openMore(const QUuid& id);
    void openExtra(
        const QUuid& id, std::shared_ptr<IncomingSession> live, const QString& host, const WireCrypto& crypto);
    // One tuning step of a receiving transfer: may change its target, close
    // connections and open more.
    void tune(const QUuid& id, IncomingSession& live, platform::Instant now);
    // Fetching from a cloud copy: the manifest (tried five times unless the
    // object is gone), then pieces by byte range written like pieces from a
    // link; a copy that proves unusable gives way to the sender's computer.
    void cloudConnect(const QUuid& id, const CloudInfo& info, const WireCrypto& crypto);
    // `attempt` counts from 1; a failed try is followed by the next after
    // 2 × attempt² seconds on the engine's clock.
    QCoro::Task<> cloudManifestTask(
        QUuid id, std::shared_ptr<IncomingSession> live, CloudInfo info, SymmetricKey key, int attempt);
    void startCloud(const QUuid& id);
    bool cloudFetch(const QUuid& id, const PieceKey& key, IncomingSession& live);
    QCoro::Task<> cloudFetchTask(QUuid id, std::shared_ptr<IncomingSession> live, PieceKey key, CloudProvider provider,
        QString ref, qint64 offset, qint64 length, bool own, SymmetricKey secret);
    void cloudArrived(const QUuid& id, const std::shared_ptr<IncomingSession>& live, const PieceKey& key, qint64 bytes,
        bool ok, const std::optional<QString>& error, bool gone);
    void cloudGiveUp(const QUuid& id, const QString& error);
    // Tells the sender, with proof sealed in the transfer key, that the copy
    // was fetched whole.
    void cloudDone(const IncomingTransfer& transfer);
    // Sends on every link of the transfer's live state.
    void sendStopped(const QUuid& id, std::optional<bool> paused);

    // Messages.
    void handlers(const QUuid& id, const LinkPtr& link);
    void handle(const QUuid& id, const WireMessage& message, const LinkPtr& link);
    void closed(const QUuid& id, const LinkPtr& link);
    // A manifest decoded and its list of files checked on the link's thread.
    void manifestArrived(const QUuid& id, const CheckedManifest& manifest, const LinkPtr& link);
    void applyManifest(const QUuid& id, const CheckedManifest& manifest);
    void applySkip(const QUuid& id);
    void beginReceiving(const QUuid& id);

    // Pieces.
    static void piece(const std::shared_ptr<WriterTable>& writers, const std::shared_ptr<ArrivalInbox>& inbox,
        const QPointer<Receiver>& self, const QUuid& id, const WireMessage& message);
    void arrivedAll(std::vector<ArrivalInbox::Arrival> arrivals);
    void arrived(const QUuid& id, const PieceKey& key, qint64 bytes, bool ok);
    void schedule(const QUuid& id);
    // The files (by position) of the transfer being finished; often none.
    const std::set<qint64>& finishingOf(const QUuid& id) const;
    std::optional<PieceKey> nextPiece(const QUuid& id, IncomingSession& live);
    // A file of the transfer can't be written: it is paused with the reason.
    void holdUnwritable(const QUuid& id, qint64 file);
    void completeFile(const QUuid& id, IncomingSession& live, qint64 file);
    // A finished file whose name is picked and saved, waiting to take it.
    struct PendingMove {
        QUuid id;
        std::shared_ptr<IncomingSession> live;
        std::shared_ptr<PieceWriter> writer;
        qint64 file = 0;
        QString name;
    };
    void prepareFile(const QUuid& id, const std::shared_ptr<IncomingSession>& live,
        const std::shared_ptr<PieceWriter>& writer, qint64 file);
    // Flushes the waiting finished files as one group on a worker, one group
    // at a time.
    void prepareFiles();
    void filePrepared(const QUuid& id, const std::shared_ptr<IncomingSession>& live,
        const std::shared_ptr<PieceWriter>& writer, qint64 file, const PieceWriter::Finished& result);
    // Saves the picked names, then lets the waiting files take them.
    void moveFiles();
    void startMoves(std::vector<PendingMove> moves);
    void fileMoved(const PendingMove& move, const PieceWriter::Finished& result);
    // Reconciles what an earlier run left of the files it had begun.
    void takeLeftovers(const QUuid& id, IncomingSession& live);
    void fileFinished(const QUuid& id, const std::shared_ptr<IncomingSession>& live, qint64 file, bool ok,
        bool dataLost, const QString& error);
    void finish(const QUuid& id);
    void writeReceipt(const IncomingTransfer& transfer);

    App& app_;
    std::vector<IncomingTransfer> transfers_;
    QHash<QUuid, Readout> readouts_;
    QHash<QUuid, std::shared_ptr<IncomingSession>> live_;
    // Per transfer the files (by position) whose last piece is written and
    // whose partial file is being flushed and renamed on a worker. Kept apart
    // from the live state so a teardown and a quick resume never finish a
    // file twice.
    QHash<QUuid, std::set<qint64>> finishing_;
    QHash<QUuid, platform::Instant> cloudFailedAt_;
    // Finished files whose names wait for the next save, and those whose
    // names are being saved now: one save at a time covers every name picked
    // meanwhile, so the saves space themselves by their own cost.
    std::vector<PendingMove> pendingMoves_;
    // Finished files waiting for their data to be flushed; while one group
    // is flushed the next gathers, so a flush covers every file finished
    // while the one before it ran.
    struct PendingFlush {
        QUuid id;
        std::shared_ptr<IncomingSession> live;
        std::shared_ptr<PieceWriter> writer;
        qint64 file = 0;
    };
    std::vector<PendingFlush> pendingFlushes_;
    bool flushing_ = false;
    // Files of the group being flushed; like those waiting, each still holds
    // its descriptor.
    size_t flushingFiles_ = 0;
    // While a flush is slow (the disk busy with other writes), small files
    // could finish faster than it and run the process out of descriptors:
    // with this many waiting, no new pieces are asked for until it is done.
    static constexpr size_t maxFilesAwaitingFlush = 256;
    bool movesSaving_ = false;
    bool movesWaiting_ = false;
    QElapsedTimer moveSaveStarted_;
    const std::shared_ptr<WriterTable> writers_;
    const std::shared_ptr<ArrivalInbox> arrivals_;
    // While a batch of arrivals is booked, the transfers whose request
    // windows to fill once it is done: one fill for the batch.
    bool booking_ = false;
    std::vector<QUuid> toSchedule_;
    std::unique_ptr<QObject> timer_;
    bool dirty_ = false;
    platform::Instant lastSave_;
    bool notifyPending_ = false;
};
