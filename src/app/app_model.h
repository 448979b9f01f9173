#pragma once

#include "model/incoming_transfer.h"
#include "model/link_payload.h"
#include "model/outgoing_transfer.h"
#include "model/sync_share.h"
#include "service/inbox_item.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class Account;
class QTimer;

namespace Cloud {
class Listener;
}

// The central model: one instance for the life of the process, on the main
// thread. It owns the engines and the stores; this part of it publishes link
// records for outgoing transfers and hosted shares, follows the own inbox and
// pushes inbox items to other users. Every task and timer it starts holds it
// weakly and does nothing once it is gone.
class AppModel : public QObject {
    Q_OBJECT

public:
    // What publishing and the inbox service use of the engines: the sending
    // and receiving engines, the folder-sync engine, the receiving links,
    // the notifier and the model's save. The application core implements it
    // over the real engines; what is not pure has a harmless default.
    class Engines {
    public:
        virtual ~Engines() = default;

        // The sending engine's transfers in list order, and the payload it
        // publishes for one of them.
        virtual std::vector<OutgoingTransfer> outgoing() { return {}; }
        virtual LinkPayload payload(const OutgoingTransfer&) = 0;
        // Appends addresses to the recipients of an outgoing transfer in place.
        virtual void addRecipients(const QUuid& id, const QStringList& added)
        {
            Q_UNUSED(id);
            Q_UNUSED(added);
        }

        // The receiving engine's transfers, and its opening of a link id (with
        // the inbox item it came from): nothing when opened, else a problem
        // sentence that says "online" exactly when the database was out of reach.
        virtual std::vector<IncomingTransfer> incoming() { return {}; }
        virtual QCoro::Task<std::optional<QString>> open(QString text, std::optional<InboxItem> item) = 0;

        // The folder-sync engine's shares, and the payload of one.
        virtual std::vector<SyncShare> shares() { return {}; }
        virtual LinkPayload payload(const SyncShare&) = 0;

        // Publishes every receiving link of the user again.
        virtual void republishReceivingLinks() { }

        // A user notification without a file to reveal.
        virtual void notify(const QString& title, const QString& body)
        {
            Q_UNUSED(title);
            Q_UNUSED(body);
        }

        // Writes the saved state and updates the history.
        virtual void save() { }
    };

    AppModel(Account* account, std::unique_ptr<Engines> engines, QObject* parent = nullptr);
    ~AppModel() override;

    Account* account() const { return account_; }
    Engines& engines() const { return *engines_; }

    // The account's name, else the newest name of the new-transfer form,
    // else the full name of the computer's user.
    QString displayName() const;

    // Writes the link record of a transfer or share: nothing on success,
    // else the sentence saying why it was not written.
    QCoro::Task<std::optional<QString>> publish(OutgoingTransfer transfer);
    QCoro::Task<std::optional<QString>> publish(SyncShare share);
    // Removes a cancelled transfer's record in the background; failures are ignored.
    void unpublish(OutgoingTransfer transfer);
    // Publishes every live record again, for new addresses or ports. Called
    // by the port mapper's change handler and after sign-in.
    void republishAll();

    // (Re)starts following the own inbox: an event stream, a 300 s poll,
    // and one check at once.
    void listenToInbox();
    // Opens what is new in the own inbox; a check while one runs is dropped.
    void checkInbox();

    // Posts an item about the transfer to each of its recipients but oneself;
    // gives the recipients whose post failed.
    QCoro::Task<QStringList> postToInboxes(OutgoingTransfer transfer);
    QCoro::Task<> postToInboxes(SyncShare share);
    // Adds recipients to a sent transfer and pushes it to them.
    QCoro::Task<std::optional<QString>> push(QUuid id, QStringList recipients);
    // Passes a received package on to other users' inboxes.
    QCoro::Task<std::optional<QString>> pushIncoming(QUuid id, QStringList recipients);

    Cloud::Listener* inboxStream() const { return inboxStream_.get(); }
    QTimer* inboxPoll() const { return inboxPoll_; }
    bool checkingInbox() const { return checkingInbox_; }

signals:
    void changed();

private:
    bool verified() const;
    bool isOwnAddress(const QString& recipient) const;
    QCoro::Task<std::optional<QString>> post(InboxItem item, QStringList recipients);
    InboxItem itemFor(const OutgoingTransfer& transfer) const;

    static QCoro::Task<std::optional<QString>> publishEntry(
        QPointer<AppModel> self, QString linkID, std::variant<OutgoingTransfer, SyncShare> source);
    static QCoro::Task<> removeEntry(QPointer<AppModel> self, QString linkID);
    static QCoro::Task<std::optional<QString>> inboxToken(QPointer<AppModel> self);
    static QCoro::Task<> runInboxCheck(QPointer<AppModel> self, QString email);

    Account* account_;
    std::unique_ptr<Engines> engines_;
    std::unique_ptr<Cloud::Listener> inboxStream_;
    QTimer* inboxPoll_ = nullptr;
    bool checkingInbox_ = false;
};
