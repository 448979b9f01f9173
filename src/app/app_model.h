#pragma once

#include "app/activity_list.h"
#include "app/sharing.h"
#include "links/drop_target.h"
#include "model/incoming_transfer.h"
#include "model/link_payload.h"
#include "model/outgoing_transfer.h"
#include "model/receive_box.h"
#include "model/sync_share.h"
#include "service/inbox_item.h"
#include "service/link_lookup.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class Account;
class AppHooks;
class CallbackRegistry;
class ContactBook;
class History;
class ConnectionRouter;
class NetworkWatch;
class Notifier;
class PortMapper;
class QTimer;
class Receiver;
class ReceivingLinks;
class Sender;
class StateWriter;
class Syncer;
class CloudAccounts;
class CloudCopies;

namespace platform {
class KeepAwake;
class SleepWatcher;
} // namespace platform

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
    // the notifier and the model's save. Implemented over the real engines by
    // AppHooks and by a fake in tests; every member is pure.
    class Engines {
    public:
        virtual ~Engines() = default;

        // The sending engine's transfers in list order, and the payload it
        // publishes for one of them.
        virtual std::vector<OutgoingTransfer> outgoing() = 0;
        virtual LinkPayload payload(const OutgoingTransfer& transfer) = 0;
        // Appends addresses to the recipients of an outgoing transfer in place.
        virtual void addRecipients(const QUuid& id, const QStringList& added) = 0;

        // The receiving engine's transfers, and its opening of a link id (with
        // the inbox item it came from): nothing when opened, else the problem.
        virtual std::vector<IncomingTransfer> incoming() = 0;
        virtual QCoro::Task<std::optional<Links::OpenProblem>> open(QString text, std::optional<InboxItem> item) = 0;

        // The folder-sync engine's shares, and the payload of one.
        virtual std::vector<SyncShare> shares() = 0;
        virtual LinkPayload payload(const SyncShare& share) = 0;

        // Publishes every receiving link of the user again.
        virtual void republishReceivingLinks() = 0;

        // A user notification without a file to reveal.
        virtual void notify(const QString& title, const QString& body) = 0;

        // Writes the saved state and updates the history.
        virtual void save() = 0;
    };

    // A model over `engines` alone, without engines, listener or timers of
    // its own: what the tests of publishing and the inbox drive.
    AppModel(Account* account, std::unique_ptr<Engines> engines, QObject* parent = nullptr);
    // The application's model: makes the account, the port mapper and the
    // engines, loads the saved state, listens on the port and starts the
    // engines and timers. Test drivers start after it returns.
    explicit AppModel(QObject* parent = nullptr);
    ~AppModel() override;

    // The main window's selection.
    struct Pane {
        enum class Kind { newTransfer, incoming, outgoing, sync };
        Kind kind = Kind::newTransfer;
        QUuid id;

        static Pane newTransfer() { return {}; }
        static Pane incoming(const QUuid& id) { return { Kind::incoming, id }; }
        static Pane outgoing(const QUuid& id) { return { Kind::outgoing, id }; }
        static Pane sync(const QUuid& id) { return { Kind::sync, id }; }
        friend bool operator==(const Pane&, const Pane&) = default;
    };
    // The selection inside the receiving-links sheet.
    struct LinksSelection {
        enum class Kind { permanent, newProject, box };
        Kind kind = Kind::permanent;
        QUuid id;
        friend bool operator==(const LinksSelection&, const LinksSelection&) = default;
    };
    using Activity = ActivityList::Activity;
    using BarItem = ActivityList::BarItem;

    // Components, made once by the application's constructor (null under the
    // narrow constructor). Folder sync and receiving links join with their
    // engines.
    Sender* sender() const { return sender_.get(); }
    Receiver* receiver() const { return receiver_.get(); }
    PortMapper* portMapper() const { return portMapper_.get(); }
    Notifier* notifier() const { return notifier_.get(); }
    Syncer* syncer() const { return syncer_.get(); }
    ReceivingLinks* links() const { return links_.get(); }
    CloudAccounts* cloud() const { return cloud_.get(); }
    // The cloud copies of outgoing transfers.
    CloudCopies* copies() const { return copies_.get(); }
    ConnectionRouter* router() const { return router_.get(); }
    // The test home (KESTROVE_HOME) was in use at start.
    bool testHome() const { return testHome_; }

    // Writes the saved state, updates the package history and the badge.
    void save();
    // The same, but the state is encoded and written on a worker; `written`
    // runs on the main thread once it (or a newer one) is on the disk.
    void saveInBackground(std::function<void()> written);

    // Window and sheet state. Every setter notifies only on a real change.
    const std::optional<Pane>& pane() const { return pane_; }
    void setPane(const std::optional<Pane>& pane);
    // Shows a newly opened incoming transfer; none changes nothing.
    void setSelectedIncoming(const std::optional<QUuid>& id);
    const LinksSelection& linksSelection() const { return linksSelection_; }
    void setLinksSelection(const LinksSelection& selection);
    bool showReceiveSheet() const { return showReceiveSheet_; }
    void setShowReceiveSheet(bool on);
    bool showSyncSheet() const { return showSyncSheet_; }
    void setShowSyncSheet(bool on);
    bool showLinksSheet() const { return showLinksSheet_; }
    void setShowLinksSheet(bool on);
    bool showWelcome() const { return showWelcome_; }
    void setShowWelcome(bool on);
    bool mainWindowOpen() const { return mainWindowOpen_; }
    void setMainWindowOpen(bool open);
    const std::optional<QUuid>& pushNext() const { return pushNext_; }
    void setPushNext(const std::optional<QUuid>& id);
    // Someone else's receiving link the next new transfer is delivered into.
    const std::optional<DropTarget>& dropTarget() const { return dropTarget_; }
    void setDropTarget(const std::optional<DropTarget>& target);

    // Opens a pasted code, web link, long code or kestrove:// address: brings
    // the main window forward, then the receiving engine decides what the
    // text is. Its problem text lands in openError (the receive sheet stays
    // open); success closes the receive sheet. Saves in both cases. Returns
    // at once.
    void open(const QString& text);

    // Status.
    std::optional<QString> listenerProblem() const;
    const std::optional<QString>& openError() const { return openError_; }
    void setOpenError(const std::optional<QString>& error);
    const QSet<QUuid>& stalled() const { return stalled_; }
    const QImage& logo() const { return logo_; }
    void setLogo(const QImage& logo);
    bool menuBarIcon() const { return menuBarIcon_; }
    const std::optional<platform::Date>& syncPausedUntil() const { return syncPausedUntil_; }
    const QHash<QUuid, double>& cloudSpeed() const { return cloudSpeed_; }
    void setCloudSpeed(const QHash<QUuid, double>& speeds);
    // The part of a transfer's cloud upload that is done; none without a copy to upload.
    std::optional<double> cloudUploadFraction(const OutgoingTransfer& transfer) const;

    // The listening socket on Prefs::port(): retried 0.6 s apart, six tries.
    void startListening(int attempt = 0);

    // The stall check (every 10 s) and the launcher badge.
    void checkStalls();
    void updateBadge();
    const std::optional<QString>& badgeLabel() const { return badge_; }

    // What is moving: the tray panel's rows and title, the activity bar.
    std::vector<Activity> activities() const;
    QString menuBarTitle() const;
    std::vector<BarItem> barItems() const;
    void trash(const BarItem& item);

    // Background running.
    void showMainWindow();
    void updateKeepAwake();
    bool keepingAwake() const { return keepingAwake_; }
    void startBackgroundWatch();
    void setMenuBarIcon(bool on);
    void updateDockIcon();
    void pauseSync(const std::optional<platform::Date>& until);
    void backgroundTick();
    QString listeningSummary() const;
    // The pass over cloud copies (every 60 s, and once at start): the
    // background step, then the copies' upkeep.
    void cloudTick();
    // Cloud copies, as the views and the test drivers ask for them.
    void startCloudUpload(const QUuid& id);
    void deleteCloudCopy(const QUuid& id, bool expired);
    void sendPeerToPeerInstead(const QUuid& id);
    void republishCloud();

    // Share texts and the sharing services.
    QString emailBody(const OutgoingTransfer& transfer) const;
    QString syncBody(const SyncShare& share) const;
    QString forwardBody(const IncomingTransfer& transfer) const;
    void compose(const OutgoingTransfer& transfer, Sharing::Service service);
    void compose(const SyncShare& share, Sharing::Service service);
    void copyLink(const OutgoingTransfer& transfer);
    // Without a service: the web link (or the code) on the clipboard.
    void forward(const IncomingTransfer& transfer, std::optional<Sharing::Service> service);
    void requestFiles(const QString& address);

    Account* account() const { return account_; }
    Engines& engines() const { return *engines_; }
    // The people files were exchanged with, and the keys awaited on
    // dial-back connections; both live as long as the model.
    ContactBook& contacts() const { return *contacts_; }
    CallbackRegistry& callbackRegistry() const { return *callbackRegistry_; }
    // The package history; null under the narrow constructor.
    History* history() const { return history_.get(); }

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
    // Opens what is new in the own inbox. Asked while a check runs, it checks
    // once more when that one ends, so a push that lands meanwhile is not left
    // for the next poll.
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
    // To the main window: open.
    void mainWindowRequested();
    // To the interface: show (true) or hide the taskbar entry.
    void dockIconRequested(bool regular);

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
    static QCoro::Task<> openTask(QPointer<AppModel> self, QString text);
    void inboxCheckEnded();

    void startUp();
    // The stored tokens of the account and the cloud accounts are still
    // being read back from the keychain.
    bool restoring() const;
    // The start-up steps that need the stored tokens, once they are back.
    void restoredSteps();
    void verifiedSteps();
    void retryWaitingLater(int delayMs);
    ActivityList::Input activityInput() const;
    QHash<QUuid, ActivityList::ShareStatus> shareStatus() const;

    Account* account_;
    // The narrow constructor's engines; the application's are its hooks.
    std::unique_ptr<Engines> ownEngines_;
    Engines* engines_ = nullptr;
    // The stores the engines share, made by either constructor. Declared
    // before the hooks that hand them to the engines, so they outlive them.
    std::unique_ptr<ContactBook> contacts_;
    std::unique_ptr<CallbackRegistry> callbackRegistry_;

    // Made by the first save; destroyed after the engines, writing the last
    // state still waiting.
    std::unique_ptr<StateWriter> stateWriter_;
    // Owned by the application's constructor.
    // Destroyed in reverse order: the listener and its held links first, then
    // the engines, then the hooks they reach the application through, the
    // account last.
    std::unique_ptr<Account> ownAccount_;
    std::unique_ptr<History> history_;
    std::unique_ptr<PortMapper> portMapper_;
    std::unique_ptr<Notifier> notifier_;
    // Never replaced; outlives the engines and hooks, whose cloud work asks
    // it for tokens.
    std::unique_ptr<CloudAccounts> cloud_;
    // Outlives sender_, receiver_ and syncer_.
    std::unique_ptr<AppHooks> hooks_;
    std::unique_ptr<Sender> sender_;
    std::unique_ptr<Receiver> receiver_;
    std::unique_ptr<ReceivingLinks> links_;
    std::unique_ptr<Syncer> syncer_;
    std::unique_ptr<CloudCopies> copies_;
    std::unique_ptr<ConnectionRouter> router_;
    std::unique_ptr<NetworkWatch> networkWatch_;
    std::unique_ptr<platform::SleepWatcher> sleepWatcher_;
    std::unique_ptr<platform::KeepAwake> keepAwake_;
    bool testHome_ = false;

    std::optional<Pane> pane_ = Pane::newTransfer();
    LinksSelection linksSelection_;
    bool showReceiveSheet_ = false;
    bool showSyncSheet_ = false;
    bool showLinksSheet_ = false;
    bool showWelcome_ = false;
    bool mainWindowOpen_ = false;
    std::optional<QUuid> pushNext_;
    std::optional<DropTarget> dropTarget_;
    std::optional<QString> openError_;
    QSet<QUuid> stalled_;
    QImage logo_;
    bool menuBarIcon_ = false;
    std::optional<platform::Date> syncPausedUntil_;
    QHash<QUuid, double> cloudSpeed_;
    QHash<QUuid, qint64> stallLast_;
    std::optional<QString> badge_;
    bool badgeShown_ = false;
    bool keepingAwake_ = false;
    std::optional<QString> lastNetwork_;
    QTimer* stallTimer_ = nullptr;
    QTimer* cloudTimer_ = nullptr;
    std::unique_ptr<Cloud::Listener> inboxStream_;
    QTimer* inboxPoll_ = nullptr;
    bool checkingInbox_ = false;
    // A change seen while a check runs may have come after that check read the
    // inbox: it is checked again as soon as the running check ends.
    bool inboxCheckAgain_ = false;
};
