#pragma once

#include "links/drop_target.h"
#include "model/cloud_provider.h"
#include "model/incoming_transfer.h"
#include "model/link_payload.h"
#include "model/outgoing_transfer.h"
#include "model/receive_box.h"
#include "net/dial_backs.h"
#include "net/dial_candidates.h"
#include "net/link_owner.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "platform/clock.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Account;
class CloudAccounts;
class KeyTable;
class PortMapper;
struct CallbackRequest;

// The user's receiving links (the permanent one and one per project) and the
// delivery of packages into other people's links. Owns the links, publishes
// them, keeps the two key tables the listener routes by, takes offers into a
// link's folder on the owner's side and offers transfers on the sender's side.
// Created once by the central model and kept for the life of the process.
//
// Lives on the main thread. The two key tables are the only state read
// elsewhere (by the listener's key lookup on link queues), each under its own
// lock; held links report on their queues and hop to the main thread.
class ReceivingLinks : public QObject, public LinkOwner {
    Q_OBJECT

public:
    // What the service needs of the rest of the application, implemented once
    // by the application (AppHooks) and by a fake in tests. It outlives the
    // service. Main thread.
    class App {
    public:
        virtual ~App() = default;

        // None in a set-up without port mapping or account.
        virtual PortMapper* portMapper() = 0;
        virtual Account* account() = 0;
        virtual QString displayName() = 0;
        // Writes the saved state.
        virtual void save() = 0;
        // A user notification without a file to reveal.
        virtual void notify(const QString& title, const QString& body) = 0;

        // The sending engine: its transfers in list order, an edit of the
        // first with that id in place (false when there is none) and the
        // payload it publishes for one.
        virtual std::vector<OutgoingTransfer> outgoing() = 0;
        virtual bool editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change) = 0;
        virtual LinkPayload payload(const OutgoingTransfer& transfer) = 0;

        // The receiving engine: what it made of the transfer with that id
        // (none when it lists none), and its intake of a package a link took.
        struct IncomingStatus {
            IncomingTransfer::State state = IncomingTransfer::State::connecting;
            // The transfer's own folder is made: it was accepted.
            bool hasFolder = false;
            qint64 receivedBytes = 0;
        };
        virtual std::optional<IncomingStatus> incoming(const QUuid& id) = 0;
        virtual void openDrop(
            const LinkPayload& payload, const std::optional<QString>& linkID, const QString& folder, const QString& box)
            = 0;

        // The model: remembers the link the next new transfer goes into and
        // shows the new-transfer form.
        virtual void setDropTarget(const DropTarget& target) = 0;
        // The user's cloud account of that provider is connected.
        virtual bool cloudConnected(CloudProvider provider) = 0;
        // The user's cloud accounts, for hosted uploads into them; none in a
        // set-up without them.
        virtual CloudAccounts* cloudAccounts() = 0;
    };

    // Seconds a held connection may live, after which it is cancelled.
    static constexpr double holdLimit = 30;
    // Seconds between an acknowledgement and the end of its connection.
    static constexpr double ackLinger = 2;
    // The delivery pass, and its first run after start().
    static constexpr double deliveryInterval = 20;
    static constexpr double firstDelivery = 3;
    // Dial-back requests for one of the user's links closer than this are
    // answered once; requests this computer posts for one other link are
    // spaced at least this far apart.
    static constexpr double dialBackSpacing = 5;
    static constexpr double callbackSpacing = 60;
    // Room left free on a folder's volume beside a package, and files the
    // volume can still make beside its files.
    static constexpr qint64 freeMargin = 500'000'000;
    static constexpr qint64 inodeMargin = 1'000;
    // Packages a link has taken that have not arrived yet, from anyone and
    // from one sender (one address; one /64 of IPv6). An offer beyond them is
    // refused, and the sender offers again on its next pass. A package that
    // has not started to arrive stops counting after `unreachedLife`.
    static constexpr int pendingPerLink = 16;
    static constexpr int pendingPerSender = 4;
    static constexpr double unreachedLife = 3'600;
    // Seconds between two notifications of one link about packages coming
    // in (those taken meanwhile are told in one at the end), and between two
    // about packages it had to turn away.
    static constexpr double incomingNoteSpacing = 60;
    static constexpr double refusalNoteSpacing = 600;
    // Upload folders in the owner's cloud not yet taken, of one link and of
    // one sender; beyond them a slot request gets no new folder. A folder
    // that gave no slots for as long as its provider keeps a slot open and
    // whose upload was not announced is deleted.
    static constexpr int hostedPerLink = 8;
    static constexpr int hostedPerSender = 2;
    // Seconds a slot of the provider lives: a Dropbox upload link is asked
    // for with 4 hours, a Drive upload session lasts a week.
    static double slotLife(CloudProvider provider);
    // Addresses dialled for one delivery or one dial-back (DialCandidates).
    static constexpr int maxCandidates = DialCandidates::most;

    // "Permanent Receiving Link" for the permanent link, else the link's name.
    static QString label(const ReceiveBox& box);

    // Whether the folder at `path` can take `bytes` in `files` files now: an
    // existing writable folder whose volume has more than `bytes` plus the
    // margin free, and room for more than `files` plus the margin of files.
    // Any thread.
    static bool usable(const QString& path, qint64 bytes, qint64 files = 0);
    // The link's primary folder when usable, else its secondary one; none
    // when neither is.
    static std::optional<QString> folder(const ReceiveBox& box, qint64 bytes, qint64 files = 0);
    // The status of a folder in the links editor: its case, which the
    // editor colours by, and the words it shows.
    struct FolderStatus {
        enum class Kind { offline, unwritable, free, ready };
        Kind kind = Kind::ready;
        QString text;
        // Files cannot land there now.
        bool problem() const { return kind == Kind::offline || kind == Kind::unwritable; }
        friend bool operator==(const FolderStatus&, const FolderStatus&) = default;
    };
    static FolderStatus describe(const QString& path);
    // The free bytes of the volume holding `path` for important use; none
    // when it cannot be read. Tests replace it to stand for a full or a huge disk.
    static std::function<std::optional<qint64>(const QString& path)> freeSpace;
    // The files the volume holding `path` can still make; none when it does
    // not count them. Tests replace it to stand for a volume out of them.
    static std::function<std::optional<qint64>(const QString& path)> freeInodes;
    // Makes and removes a folder in `path`: why a package's folder could not
    // be made there now, or none.
    static std::optional<QString> probeFolder(const QString& path);
    // The sender an offer counts against: its address, an IPv6 one cut to
    // its /64 (one computer's network hands out the rest).
    static QString senderOf(const std::optional<QString>& host);

    // The addresses to try for a delivery into the link of `payload`.
    static std::vector<Dialer::Candidate> deliveryCandidates(const LinkPayload& payload);

    // `app` outlives the service.
    explicit ReceivingLinks(App& app, QObject* parent = nullptr);
    ~ReceivingLinks() override;

    const std::vector<ReceiveBox>& boxes() const { return boxes_; }
    // Replaces the links and rebuilds the box key table.
    void setBoxes(std::vector<ReceiveBox> boxes);
    std::optional<ReceiveBox> permanent() const;
    std::vector<ReceiveBox> projects() const;

    KeyTable& keys() { return *keys_; }
    KeyTable& deliveryKeys() { return *deliveryKeys_; }

    // Rebuilds the box key table, then runs the delivery pass every 20 s
    // (first after 3 s).
    void start();
    void refreshKeys();
    void deliverAll();

    // Adds or updates a link, saves and publishes it: nothing, or why it was
    // not published (the link is kept either way).
    QCoro::Task<std::optional<QString>> save(ReceiveBox box);
    QCoro::Task<std::optional<QString>> publish(ReceiveBox box);
    // A new link id and secret; the old entry is withdrawn.
    QCoro::Task<std::optional<QString>> changeCode(QUuid id);
    void remove(const QUuid& id);
    void republishAll();
    LinkPayload payload(const ReceiveBox& box);

    // Keeps a connection for at most 30 s and hands its messages to
    // `handler` on the main thread.
    void hold(
        const std::shared_ptr<PeerLink>& link, std::function<void(WireMessage, std::shared_ptr<PeerLink>)> handler);
    qsizetype heldCount() const { return held_.size(); }

    // Owner side: a routed connection for one of the user's links, the
    // decision on one offer and a dial-back request for a link.
    void adopt(const std::shared_ptr<PeerLink>& link);
    // The listener's links for the user's own links: those whose key is in `keys`.
    const LinkKeys& linkKeys() const override;
    bool holdsLink(const QUuid& transferID) const override;
    void adoptLink(std::shared_ptr<PeerLink> link) override;
    // `sender` is who the offer counts against (senderOf()).
    DropAckHeader take(const QUuid& id, const DropOfferHeader& offer, const QString& sender = QString());
    // Packages taken that count against the caps, of one link.
    int pendingCount(const QUuid& box);
    void dialBack(const CallbackRequest& request);

    // Sender side: opening someone's link, delivering a transfer into it and
    // the owner's dial-back connection.
    std::optional<QString> open(const LinkPayload& payload, const std::optional<QString>& linkID);
    void deliver(const QUuid& id);
    DropOfferHeader offerHeader(const OutgoingTransfer& transfer);
    void adoptDelivery(const std::shared_ptr<PeerLink>& link);
    // The listener's links for deliveries: owners' dial-backs, whose key is in
    // `deliveryKeys`.
    LinkOwner& deliveryOwner() { return deliveryOwner_; }

    // Owner side of hosted uploads: a sender's request for upload slots, its
    // announcement that the copy is up, and the cloud tick's expiry of kept
    // folders (which also takes again arrivals the folders refused).
    void slotRequest(const CallbackRequest& notice);
    void hostedArrived(const CallbackRequest& notice);
    void expireHosted();
    // The answer to one slot request, as the sealed reply carries it.
    QCoro::Task<QJsonObject> mint(ReceiveBox box, QJsonObject request);
    // Arrivals taken into no folder yet, by the sender's transfer id.
    qsizetype waitingHostedCount() const { return waitingHosted_.size(); }

    // Delivery attempts that are running, for tests.
    const QSet<QUuid>& delivering() const { return delivering_; }

signals:
    void changed();

private:
    void ownerHandle(const QUuid& id, const WireMessage& message, const std::shared_ptr<PeerLink>& link);
    std::optional<QString> crowded(const QUuid& box, const QString& sender);
    void noteIncoming(const ReceiveBox& box, const DropOfferHeader& offer);
    void flushIncoming(const QUuid& box);
    void noteRefusal(const QUuid& box, const QString& title, const QString& body);
    void senderHandle(const QUuid& id, const WireMessage& message, const std::shared_ptr<PeerLink>& link);
    void postCallback(const LinkPayload& payload);
    void endLater(const std::shared_ptr<PeerLink>& link);
    void scheduleDelivery(double seconds);
    bool verified() const;
    const ReceiveBox* find(const QUuid& id) const;

    static QCoro::Task<std::optional<QString>> publishTask(QPointer<ReceivingLinks> self, ReceiveBox box);
    static QCoro::Task<> removeEntry(QPointer<ReceivingLinks> self, QString linkID);
    static QCoro::Task<> deliverTask(
        QPointer<ReceivingLinks> self, QUuid id, LinkPayload payload, WireCrypto crypto, WireMessage offer);
    std::optional<std::pair<ReceiveBox, SymmetricKey>> openNotice(
        const CallbackRequest& notice, QJsonObject& record) const;
    static QCoro::Task<> slotRequestTask(
        QPointer<ReceivingLinks> self, ReceiveBox box, SymmetricKey key, QJsonObject record);
    static QCoro::Task<> hostedArrivedTask(QPointer<ReceivingLinks> self, QUuid boxID, CloudProvider provider,
        QString folder, QString key, DropOfferHeader offer);
    bool takeHosted(const QUuid& boxID, const QString& key, const DropOfferHeader& offer);
    void retryHosted();
    std::optional<QString> hostedCrowded(const QUuid& box, const QString& sender);
    void dropAbandoned();

    App& app_;
    std::vector<ReceiveBox> boxes_;
    std::unique_ptr<KeyTable> keys_;
    std::unique_ptr<KeyTable> deliveryKeys_;
    class DeliveryOwner : public LinkOwner {
    public:
        explicit DeliveryOwner(ReceivingLinks& links)
            : links_(links)
        {
        }
        const LinkKeys& linkKeys() const override;
        bool holdsLink(const QUuid& transferID) const override;
        void adoptLink(std::shared_ptr<PeerLink> link) override;

    private:
        ReceivingLinks& links_;
    };
    DeliveryOwner deliveryOwner_ { *this };
    QHash<const PeerLink*, std::shared_ptr<PeerLink>> held_;
    QSet<QUuid> delivering_;
    DialBacks::Spacing dialBacks_ { dialBackSpacing };
    DialBacks::Spacing callbacks_ { callbackSpacing };
    bool started_ = false;
    struct WaitingHosted {
        QUuid box;
        DropOfferHeader offer;
    };
    QHash<QString, WaitingHosted> waitingHosted_;

    // Packages taken whose arrival counts against the caps, by transfer id.
    struct Pending {
        QUuid box;
        QString sender;
        platform::Instant at;
    };
    QHash<QUuid, Pending> pending_;
    // Per link: when it last notified of packages coming in, those taken
    // since (told when the spacing has passed), and when it last notified
    // of one it turned away.
    struct IncomingNotes {
        std::optional<platform::Instant> last;
        bool due = false;
        std::vector<DropOfferHeader> gathered;
    };
    QHash<QUuid, IncomingNotes> incomingNotes_;
    QHash<QUuid, platform::Instant> refusalNotes_;
    // Upload folders being made, by the sender's transfer id, and when each
    // sender (its user id) was last told of.
    struct Making {
        QUuid box;
        QString sender;
    };
    QHash<QString, Making> making_;
    QHash<QString, platform::Instant> hostedNotes_;
};
