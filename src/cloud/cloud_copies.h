#pragma once

#include "cloud/cloud_upload.h"
#include "cloud/part_plan.h"
#include "cloud/slot_requests.h"
#include "cloud/upload_runs.h"
#include "cloud/upload_speeds.h"
#include "model/cloud_copy.h"
#include "model/link_payload.h"
#include "model/outgoing_transfer.h"
#include "platform/clock.h"
#include "service/callback_request.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Account;
class CloudAccounts;

// The cloud copies of outgoing transfers: the upload run of each copy (four
// parts at a time, resumed from the references already stored), its
// completion and link-out, the receiver's "@done" notice, the sender's half of
// hosted uploads (slots asked of a receiving link's owner, the announcement
// of a finished copy), the upkeep tick and the queue of folders to delete.
// Owned by the central model; lives on the main thread, and every member is
// called there. Part uploads report progress from other threads only through
// a locked counter and onMain. Its sources go by topic: the upload's steps
// (_upload), completion and delivery (_delivery), upkeep and deletion
// (_upkeep), hosted uploads (_hosted).
class CloudCopies : public QObject {
    Q_OBJECT

public:
    // What the copies need of the rest of the application, implemented once
    // by the application (AppHooks) and by a fake in tests. Outlives the
    // engine. Main thread.
    class App {
    public:
        virtual ~App() = default;

        // The sending engine's transfers, and an edit of one in place (false
        // when there is none).
        virtual std::vector<OutgoingTransfer> outgoing() = 0;
        virtual bool editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change) = 0;
        virtual LinkPayload payload(const OutgoingTransfer& transfer) = 0;
        virtual Account* account() = 0;
        virtual CloudAccounts* cloudAccounts() = 0;
        // Writes the transfer's link record: nothing on success, else why not.
        virtual QCoro::Task<std::optional<QString>> publish(OutgoingTransfer transfer) = 0;
        virtual QCoro::Task<QStringList> postToInboxes(OutgoingTransfer transfer) = 0;
        // Offers the transfer to the receiving link it is meant for.
        virtual void deliver(const QUuid& id) = 0;
        // The share method chosen in the form, once the link is up: "copy",
        // "email", "message" or "push".
        virtual void followUp(const OutgoingTransfer& transfer, const QString& then) = 0;
        virtual void notify(const QString& title, const QString& body) = 0;
        virtual void noteDownload(const QUuid& id, const QString& name, platform::Date at) = 0;
        virtual QString logoFolder() = 0;
        // The owner's side of hosted uploads: folders whose keep ran out go
        // to the deletion queue.
        virtual void expireHosted() = 0;
        virtual void save() = 0;
    };

    // Plain bytes per piece, and the pieces in flight at once.
    static constexpr qint64 pieceSize = CloudCopy::standardPieceSize;
    static constexpr int jobsInFlight = 4;
    // Between two upload attempts, and two announcements, of one copy.
    static constexpr double retrySpacing = 180;
    static constexpr double tickInterval = 60;
    static constexpr int defaultKeepDays = 15;
    // Between two looks for a hosted slot, on platform::Clock.
    static constexpr double slotCheckSeconds = 1;

    // `app` outlives the engine.
    explicit CloudCopies(App& app, QObject* parent = nullptr);
    ~CloudCopies() override;

    // Applies `change` to the copy of the transfer with this id, in place and
    // observed; nothing when the transfer or its copy is gone. Never saves.
    void setCloud(const QUuid& id, const std::function<void(CloudCopy&)>& change);

    // Starts the upload of the transfer's copy when it may start.
    void startCloudUpload(const QUuid& id);
    // "Try Again": forgets the last failure first.
    void tryAgain(const QUuid& id);
    bool uploading(const QUuid& id) const { return runs_.contains(id); }
    const QHash<QUuid, double>& speeds() const { return speeds_.all(); }
    const QHash<QUuid, platform::Date>& failedAt() const { return failedAt_; }

    // Completion and what follows it.
    QCoro::Task<> cloudUploaded(QUuid id);
    QCoro::Task<> linkOut(QUuid id, std::optional<QString> then, std::optional<CloudProvider> cloud);
    void sendPeerToPeerInstead(const QUuid& id);
    void forgetCloudCopy(const OutgoingTransfer& transfer);
    void republishCloud();
    void cloudDelivered(const CallbackRequest& request);

    // Upkeep: the tick (every 60 s and once at start), the deletion of one
    // copy, and one pass over the deletion queue.
    void tick();
    void deleteCloudCopy(const QUuid& id, bool expired);
    QCoro::Task<> deletePending();

    // The sender's half of hosted uploads.
    void gotSlots(const CallbackRequest& request);
    QCoro::Task<> hostedFinished(QUuid id);

    // The proof a receiver puts into its "@done" notice: the transfer id and
    // the receiver's name sealed with the transfer key, so only someone who
    // holds the transfer's code can mark it delivered.
    static std::optional<QString> sealDone(const QUuid& id, const QString& name, const SymmetricKey& key);
    // The name inside a proof for this transfer; none when it does not open
    // or names another transfer.
    static std::optional<QString> openDone(const QString& proof, const QUuid& id, const SymmetricKey& key);

    // The key of a receiving link from its long code, the link's id as the
    // transfer id: what hosted notices are sealed with.
    static std::optional<std::pair<QUuid, SymmetricKey>> linkKey(const QString& dropTo);
    // A hosted-upload record sealed for hosts[1], and opened again.
    static std::optional<QString> sealHosted(const QJsonObject& record, const SymmetricKey& key);
    static std::optional<QJsonObject> openHosted(const QString& text, const SymmetricKey& key);
    // A hosted-upload notice for the callback route: `kind` ("@slots",
    // "@slotsFor" or "@hosted") and the sealed record, filed under `share`;
    // none when the record cannot be sealed.
    static std::optional<CallbackRequest> hostedNotice(
        const QUuid& share, const QString& kind, const QJsonObject& record, const SymmetricKey& key);
    // Posts a notice to the user `to` with the account's token: false without
    // an account or a token, or when the post failed.
    static QCoro::Task<bool> postNotice(QPointer<Account> account, CallbackRequest notice, QString to);

    // Object names of a copy.
    static QString partName(qint64 file, qint64 part);
    static QString manifestName() { return QStringLiteral("manifest.ksc"); }
    // Pieces per part of a copy.
    static int piecesPerPart(const CloudCopy& copy);
    // Days an own copy is kept ("kestrove.cloudKeepDays", 15 below 1).
    static qint64 keepDays();

signals:
    void changed();

private:
    using Run = UploadRun;
    using Job = PartPlan::Job;
    struct Group;

    std::optional<OutgoingTransfer> find(const QUuid& id) const;
    static QCoro::Task<> runTask(QPointer<CloudCopies> self, QUuid id, std::shared_ptr<Run> run);
    // The run of one upload, in its steps: the copy's folder (after a look
    // at the room there), the plan of its parts, the parts four at a time,
    // then the manifest.
    struct Upload;
    QCoro::Task<> runCloudUpload(QUuid id, std::shared_ptr<Run> run);
    QCoro::Task<> placeCopy(Upload& up);
    QCoro::Task<> checkRoom(Upload& up);
    // The account's token for a step of the run; ends the run when the
    // account or the model went away meanwhile, or the run was stopped.
    QCoro::Task<QString> uploadToken(Upload& up);
    std::deque<Job> planParts(Upload& up);
    QCoro::Task<> uploadParts(Upload& up, std::deque<Job> jobs);
    void startPart(const Upload& up, const std::shared_ptr<Group>& group, const Job& job);
    QCoro::Task<QString> storeManifest(Upload& up, OutgoingTransfer now);
    static QCoro::Task<> runJob(QPointer<CloudCopies> self, std::shared_ptr<Run> run, std::shared_ptr<Group> group,
        QUuid id, Job job, CloudUpload::Part part, QStringList wanted);
    void failed(const QUuid& id, const std::exception_ptr& error);
    void noteCloudSpeed(const QUuid& id, qint64 total);
    // Shows no speed for the copy, and its next run measures afresh.
    void resetSpeed(const QUuid& id);
    QCoro::Task<> deleteTask(OutgoingTransfer transfer, bool expired);
    // Waits until every stopped run has ended.
    QCoro::Task<> settleStopped();

    QCoro::Task<CloudUpload::Slot> hostedSlot(QUuid id, QString name, QStringList wanted, std::shared_ptr<Run> run);
    void requestSlots(const OutgoingTransfer& transfer, const QStringList& names);

    App& app_;
    UploadRuns runs_;
    QHash<QUuid, platform::Date> failedAt_;
    UploadSpeeds speeds_;
    SlotRequests slotRequests_;
};
