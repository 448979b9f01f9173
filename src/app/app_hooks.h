/*
 * Maps the callbacks of five components and the model's own Engines interface onto one AppModel
 * reference. Control crosses it both ways: a component calls its App base to reach the model,
 * while the model's publishing and inbox code calls the Engines base to read transfers and shares,
 * build payloads and open links. Where two bases declare the same signature, one override answers
 * both. Lists come back by value, so a change has to go through a call such as addRecipients or
 * editOutgoing, not into the returned copy.
 */
#pragma once

#include "app/app_model.h"
#include "cloud/cloud_copies.h"
#include "links/receiving_links.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "sync/syncer.h"

// The one seam between the engines and the rest of the application: the
// sending and receiving engines and the receiving links reach the
// application through their App interfaces, and the model's publishing and inbox part reaches the engines
// through Engines. Owned by the model, which outlives it; it outlives the
// engines. Main thread.
class AppHooks : public Sender::App,
                 public Receiver::App,
                 public ReceivingLinks::App,
                 public Syncer::App,
                 public CloudCopies::App,
                 public AppModel::Engines {
public:
    // Takes a reference, so there is no null model to handle; the reference can't be pointed at
    // another model later.
    explicit AppHooks(AppModel& model);

    // Publishing and the inbox.
    std::vector<OutgoingTransfer> outgoing() override;
    LinkPayload payload(const OutgoingTransfer& transfer) override;
    // The model's push calls this and then reads outgoing() again, because the copy it already
    // holds doesn't show the added addresses.
    void addRecipients(const QUuid& id, const QStringList& added) override;
    std::vector<IncomingTransfer> incoming() override;
    // Both arguments are passed by value because the task can suspend after the caller's own
    // strings and items are gone.
    QCoro::Task<std::optional<Links::OpenProblem>> open(QString text, std::optional<InboxItem> item) override;
    std::vector<SyncShare> shares() override;
    // The model's publishEntry picks between the two payload overloads by the type held in its
    // variant, so a new kind of published source needs an overload here too.
    LinkPayload payload(const SyncShare& share) override;
    void republishReceivingLinks() override;

    // Every part.
    PortMapper* portMapper() override;
    Account* account() override;
    ContactBook& contacts() override;
    CallbackRegistry& callbackRegistry() override;
    void save() override;
    void saveInBackground(std::function<void()> written) override;

    // Sending engine.
    QString logoFolder() override;
    // Matches Engines::notify as well, so the model's inbox check ends up in this same override.
    // The overload with a reveal argument is separate.
    void notify(const QString& title, const QString& body) override;
    void forgetCloudCopy(const OutgoingTransfer& transfer) override;
    void unpublish(const OutgoingTransfer& transfer) override;
    void cloudDelivered(const CallbackRequest& request) override;
    void gotSlots(const CallbackRequest& request) override;
    void slotRequest(const CallbackRequest& request) override;
    void hostedArrived(const CallbackRequest& request) override;
    std::vector<QUuid> hostedShareIDs() override;
    KeyTable* syncKeys() override;
    void syncDialBack(const CallbackRequest& request) override;
    std::vector<QUuid> receivingLinkIDs() override;
    KeyTable* receivingLinkKeys() override;
    void receivingLinkDialBack(const CallbackRequest& request) override;

    // Receiving engine.
    QString displayName() override;
    void selectIncoming(const QUuid& id) override;
    void notify(const QString& title, const QString& body, const std::optional<QString>& reveal) override;
    std::optional<QString> openSync(const LinkPayload& payload, const std::optional<QString>& linkID) override;
    std::optional<QString> openDrop(const LinkPayload& payload, const std::optional<QString>& linkID) override;
    bool storeLogo(const QByteArray& png, const QUuid& id) override;
    void applyLogoIcon(const QString& folder, const QUuid& id) override;
    void forgetLogo(const QUuid& id) override;

    // Receiving links.
    bool editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change) override;
    // Unlike the list overload above, this looks up one transfer and can answer that there is
    // none.
    std::optional<ReceivingLinks::App::IncomingStatus> incoming(const QUuid& id) override;
    void openDrop(const LinkPayload& payload, const std::optional<QString>& linkID, const QString& folder,
        const QString& box) override;
    void setDropTarget(const DropTarget& target) override;
    bool cloudConnected(CloudProvider provider) override;

    // Folder-sync engine.
    void selectSync(const QUuid& id) override;

    // Cloud copies.
    CloudAccounts* cloudAccounts() override;
    QCoro::Task<std::optional<QString>> publish(OutgoingTransfer transfer) override;
    QCoro::Task<QStringList> postToInboxes(OutgoingTransfer transfer) override;
    void deliver(const QUuid& id) override;
    void followUp(const OutgoingTransfer& transfer, const QString& then) override;
    void noteDownload(const QUuid& id, const QString& name, platform::Date at) override;
    void expireHosted() override;

private:
    AppModel& model_;
};
