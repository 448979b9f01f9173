#pragma once

#include "model/outgoing_transfer.h"
#include "model/rate_meter.h"
#include "model/readout.h"
#include "net/dialer.h"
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
class Sender : public QObject {
    Q_OBJECT

public:
    // What the engine needs of the central model. The model lives above this
    // library and implements this interface; it must also be a QObject, since
    // the engine holds it weakly. Subsystems that are not wired yet answer with
    // the defaults: nothing there, nothing done.
    class App {
    public:
        virtual ~App() = default;

        virtual PortMapper* portMapper() { return nullptr; }
        virtual Account* account() { return nullptr; }
        // The folder holding the user's own logo, "my-logo.png".
        virtual QString logoFolder() { return {}; }
        // A user notification without a file to reveal.
        virtual void notify(const QString& title, const QString& body)
        {
            Q_UNUSED(title);
            Q_UNUSED(body);
        }

        // Cloud copies: stop an upload and queue the copy's folder for deletion.
        virtual void forgetCloudCopy(const OutgoingTransfer&) { }
        // Withdraws the transfer's link record.
        virtual void unpublish(const OutgoingTransfer&) { }

        // Callback notices, each handed to its owner.
        virtual void cloudDelivered(const CallbackRequest&) { }
        virtual void gotSlots(const CallbackRequest&) { }
        virtual void slotRequest(const CallbackRequest&) { }
        virtual void hostedArrived(const CallbackRequest&) { }

        // Folder sync: the ids of the unpaused shares this computer hosts, the
        // engine's key table and its dial-back.
        virtual std::vector<QUuid> hostedShareIDs() { return {}; }
        virtual KeyTable* syncKeys() { return nullptr; }
        virtual void syncDialBack(const CallbackRequest&) { }

        // Receiving links: the ids of the user's own links, their key table
        // and their dial-back.
        virtual std::vector<QUuid> receivingLinkIDs() { return {}; }
        virtual KeyTable* receivingLinkKeys() { return nullptr; }
        virtual void receivingLinkDialBack(const CallbackRequest&) { }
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
        std::optional<platform::Date> lostAt;
        std::optional<ProgressHeader> progress;
        RateMeter meter;
    };

    // "{transfer id}/{receiver id}", both in upper-case 36-character form.
    static QString sessionKey(const QUuid& transferID, const QUuid& receiverID);

    explicit Sender(QObject* parent = nullptr);
    ~Sender() override;

    // The model; absent once it is gone (only while the application shuts down).
    App* app() const;
    void setApp(App* app);

    // Called after every change that must be saved; the model's save().
    void setOnChange(std::function<void()> onChange);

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
    // Dials the receiver that asked for it, at most once per 5 s per transfer.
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
    void handleRequest(const WireMessage& message, const LinkPtr& link, const OutgoingTransfer& transfer);
    void handleProgress(const WireMessage& message, const LinkPtr& link, const QUuid& transferID);
    void handleDone(const LinkPtr& link, const QUuid& transferID);
    void handleStopped(const WireMessage& message, const LinkPtr& link, const QUuid& transferID);
    void handlePing(const WireMessage& message, const LinkPtr& link, const QUuid& transferID);
    void handleDialBack(const WireMessage& message, const LinkPtr& link);
    std::optional<QString> ownerKey(const LinkPtr& link) const;
    std::optional<QByteArray> ownLogo();

    void serve(const RequestHeader& request, const OutgoingTransfer& transfer, const LinkPtr& link);
    bool withholds(const RequestHeader& request, const OutgoingTransfer& transfer);

    std::vector<QString> queue() const;
    void updateQueue();
    void finish(const QString& key);

    void checkCallbacks();
    static QCoro::Task<> takeCallbacks(QPointer<Sender> self, QPointer<Account> account, QString uid, QSet<QUuid> mine);
    void dispatchCallback(const CallbackRequest& request);
    static QCoro::Task<> dialBackTask(
        QPointer<Sender> self, std::vector<Dialer::Candidate> candidates, WireCrypto crypto);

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
    std::map<QUuid, platform::Date> callbackAsked_;
    App* app_ = nullptr;
    QPointer<QObject> appObject_;
    std::function<void()> onChange_;
    std::optional<Readout> readout_;
    // Absent: the distant past.
    std::optional<platform::Date> readoutAt_;
    // KESTROVE_TEST_STALL, read once.
    std::optional<QString> testStall_;
    bool testStallDone_ = false;
    bool testSawHello_ = false;
};
