#pragma once

#include "model/outgoing_transfer.h"
#include "model/rate_meter.h"
#include "model/readout.h"
#include "net/dial_backs.h"
#include "net/link_owner.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "platform/clock.h"
#include "send/file_reader.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

struct LinkPayload;
struct CallbackRequest;
class Account;
class ContactBook;
class PortMapper;
class KeyTable;
class PieceLine;
namespace Cloud {
class Listener;
}

// The sending engine: serves published outgoing transfers to the receivers
// that dial in or that it dials back, one receiver session at a time in queue
// order, and dispatches the user's callback list. Created once by the central
// model and kept for the life of the process.
//
// Lives on the main thread and changes its state only there. Links report on
// their own queues and hand over through onMain; pieces are read on the global
// thread pool through `reader`, which has its own lock. The key table is the
// only other member read off the main thread (by the listener), under its lock.
// Debug builds assert the main thread in the members that change state.
class Sender : public QObject, public LinkOwner {
    Q_OBJECT

public:
    // What the engine needs of the rest of the application, implemented once
    // by the application (AppHooks) and by a fake in tests. Every member is
    // pure, so a part that is not wired yet says so in the implementation.
    // The implementation outlives the engine. Main thread.
    class App {
    public:
        virtual ~App() = default;

        // None in a set-up without port mapping or account.
        virtual PortMapper* portMapper() = 0;
        virtual Account* account() = 0;
        // The shared address book, noting the receivers that say hello.
        virtual ContactBook& contacts() = 0;
        // The folder holding the user's own logo, "my-logo.png".
        virtual QString logoFolder() = 0;
        // A user notification without a file to reveal.
        virtual void notify(const QString& title, const QString& body) = 0;
        // Writes the saved state after a change that must be kept.
        virtual void save() = 0;

        // Cloud copies: stop an upload and queue the copy's folder for deletion.
        virtual void forgetCloudCopy(const OutgoingTransfer& transfer) = 0;
        // Withdraws the transfer's link record.
        virtual void unpublish(const OutgoingTransfer& transfer) = 0;

        // Callback notices, each handed to its owner.
        virtual void cloudDelivered(const CallbackRequest& request) = 0;
        virtual void gotSlots(const CallbackRequest& request) = 0;
        virtual void slotRequest(const CallbackRequest& request) = 0;
        virtual void hostedArrived(const CallbackRequest& request) = 0;

        // Folder sync: the ids of the unpaused shares this computer hosts, the
        // engine's key table (none without one) and its dial-back.
        virtual std::vector<QUuid> hostedShareIDs() = 0;
        virtual KeyTable* syncKeys() = 0;
        virtual void syncDialBack(const CallbackRequest& request) = 0;

        // Receiving links: the ids of the user's own links, their key table
        // (none without one) and their dial-back.
        virtual std::vector<QUuid> receivingLinkIDs() = 0;
        virtual KeyTable* receivingLinkKeys() = 0;
        virtual void receivingLinkDialBack(const CallbackRequest& request) = 0;
    };

    using LinkPtr = std::shared_ptr<PeerLink>;

    // One receiver of one transfer.
    struct Session {
        QUuid transferID;
        QUuid receiverID;
        QString receiverName;
        std::optional<QString> receiverEmail;
        // Open connections in the order they joined; the first is the main link.
        std::vector<LinkPtr> links;
        // The receiver has accepted and stands in line.
        bool wantsStart = false;
        // When the session was made, then when it first asked to start.
        platform::Date askedAt;
        // When its last connection closed; absent while it has one.
        std::optional<platform::Instant> lostAt;
        std::optional<ProgressHeader> progress;
        RateMeter meter;
    };

    // "{transfer id}/{receiver id}", both in upper-case 36-character form.
    static QString sessionKey(const QUuid& transferID, const QUuid& receiverID);

    // Whoever holds a transfer's code can say hello as any number of
    // receivers over any number of connections; what that can make us hold
    // is bounded. Sessions of one transfer: a new receiver beyond the bound
    // takes the place of the one that has the least (one without
    // connections, then one not in line, then the last in line; never the
    // one being served).
    static constexpr int maxSessionsPerTransfer = 64;
    // Connections of one session: a receiver opens at most 64 itself and
    // asks for at most 64 more by dial-back.
    static constexpr int maxLinksPerSession = 128;
    // Receivers of one transfer noted as contacts while this engine runs.
    static constexpr int maxContactsPerTransfer = 16;

    // `app` outlives the engine.
    explicit Sender(App& app, QObject* parent = nullptr);
    ~Sender() override;

    App& app() const { return app_; }

    const std::vector<OutgoingTransfer>& transfers() const { return transfers_; }
    // Replaces the list; observers hear of it only when it differs.
    void setTransfers(std::vector<OutgoingTransfer> transfers);
    // Edits the first transfer with that id in place; false when there is none.
    bool editTransfer(const QUuid& id, const std::function<void(OutgoingTransfer&)>& edit);
    // Puts a new transfer first in the list and registers its key so the
    // listener routes its connections here.
    void add(const OutgoingTransfer& transfer);

    const std::map<QString, Session>& sessions() const { return sessions_; }
    const std::optional<QString>& activeKey() const { return activeKey_; }
    KeyTable& keys() { return *keys_; }
    const std::shared_ptr<FileReader>& reader() const { return reader_; }
    const std::optional<Readout>& readout() const { return readout_; }

    // The session being served, its transfer, the line behind it and the
    // served receiver's progress.
    const Session* active() const;
    std::optional<OutgoingTransfer> activeTransfer() const;
    std::vector<Session> waiting() const;
    std::optional<double> activeFraction() const;

    // Takes over a connection whose key was found in `keys`, or that a
    // dial-back won. Sends nothing; its first message makes the session.
    void adopt(const LinkPtr& link);
    // The listener's links: those whose key is in `keys`.
    const LinkKeys& linkKeys() const override;
    bool holdsLink(const QUuid& transferID) const override;
    void adoptLink(std::shared_ptr<PeerLink> link) override;

    // Registers the keys, resets transfers left in line and starts the 5 s heartbeat.
    void start();
    // The heartbeat: pings live links, cuts silent ones, drops lost sessions.
    void tick();

    void pause(const QUuid& id);
    void resume(const QUuid& id);
    void cancel(const QUuid& id);
    void remove(const QUuid& id);

    // Follows the user's callback list (replacing any earlier listener).
    void listenForCallbacks();
    // Dials the receiver that asked for it, at most once per 5 s per transfer,
    // on no more than 8 of the addresses it lists.
    void dialBack(const CallbackRequest& request);

    // The payload a receiver needs to reach this transfer: current addresses
    // and ports, the account, the cloud copy. Main thread; never fails.
    LinkPayload payload(const OutgoingTransfer& transfer) const;

signals:
    void changed();

private:
    OutgoingTransfer* findTransfer(const QUuid& id);
    void setActiveKey(std::optional<QString> key);
    void setReadout(std::optional<Readout> readout);
    void installHandlers(const LinkPtr& link);
    void closed(const LinkPtr& link);
    void save();
    void registerKey(const OutgoingTransfer& transfer);

    void handle(const WireMessage& message, const LinkPtr& link);
    void handleHello(const WireMessage& message, const LinkPtr& link, OutgoingTransfer transfer);
    void handleStart(const LinkPtr& link, const QUuid& transferID);
    void handleRequest(const WireMessage& message, const LinkPtr& link, const QUuid& transferID);
    void handleProgress(const WireMessage& message, const LinkPtr& link, const QUuid& transferID);
    void handleDone(const LinkPtr& link, const QUuid& transferID);
    void handleStopped(const WireMessage& message, const LinkPtr& link, const QUuid& transferID);
    void handlePing(const WireMessage& message, const LinkPtr& link, const QUuid& transferID);
    void handleDialBack(const WireMessage& message, const LinkPtr& link);
    std::optional<QString> ownerKey(const LinkPtr& link) const;
    // Whether the link may speak for the session under `key`: it speaks for
    // no other, and the session has room for it.
    bool mayJoin(const LinkPtr& link, const QString& key, const Session* session) const;
    // Makes room for one more session of the transfer; false when there is none.
    bool makeRoom(const QUuid& transferID);
    // Cuts a link that broke a bound, and ends the session it spoke for at
    // once, so whoever waits behind it in line is served.
    void refuse(const LinkPtr& link, const QString& why);
    std::optional<QByteArray> ownLogo();

    // False when the link asked for more than it may hold pending.
    bool serve(const RequestHeader& request, const OutgoingTransfer& transfer, const LinkPtr& link);
    bool withholds(const RequestHeader& request, const OutgoingTransfer& transfer);

    std::vector<QString> queue() const;
    void updateQueue();
    void finish(const QString& key);

    void checkCallbacks();
    static QCoro::Task<> takeCallbacks(QPointer<Sender> self, QPointer<Account> account, QString uid, QSet<QUuid> mine);
    void dispatchCallback(const CallbackRequest& request);

    std::vector<OutgoingTransfer> transfers_;
    std::map<QString, Session> sessions_;
    std::optional<QString> activeKey_;
    std::unique_ptr<KeyTable> keys_;
    std::shared_ptr<FileReader> reader_;
    // Keyed by the identity of the link object.
    std::unordered_map<const PeerLink*, QString> owner_;
    std::unordered_map<const PeerLink*, LinkPtr> links_;
    std::unordered_map<const PeerLink*, std::shared_ptr<PieceLine>> lines_;
    QTimer* heartbeat_ = nullptr;
    QTimer* callbackPoll_ = nullptr;
    std::unique_ptr<Cloud::Listener> callbackStream_;
    // Repeats of a dial-back for one transfer within 5 s are ignored.
    DialBacks::Spacing dialBacks_ { 5.0 };
    // Receivers noted as contacts, per transfer id.
    std::map<QUuid, int> contactsTaken_;
    App& app_;
    std::optional<Readout> readout_;
    // Absent: the distant past.
    std::optional<platform::Instant> readoutAt_;
    // KESTROVE_TEST_STALL, read once.
    std::optional<QString> testStall_;
    bool testStallDone_ = false;
    bool testSawHello_ = false;
};
