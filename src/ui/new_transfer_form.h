#pragma once

#include "model/cloud_provider.h"
#include "model/outgoing_transfer.h"
#include "model/picked_file.h"
#include "model/recents.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class AppModel;
class CloudAccount;
struct DropTarget;

// The editing state of the new-transfer form and everything it decides:
// which recipients were typed, whether the package can go, the texts of its
// hint and file list, the adding of files and the sending itself. One per
// model, kept for the life of the model, so that what the user typed or added
// while a transfer was being published is still there when the form shows
// again. Widget-free; the new-transfer view draws it. Main thread.
class NewTransferForm : public QObject {
    Q_OBJECT

public:
    // How the link of a new transfer goes out once it is published.
    enum class Way { copy, email, message, push, drop };
    static QString rawValue(Way way);

    // One tile of the send method: peer to peer (no provider) or a provider.
    struct Tile {
        std::optional<CloudProvider> provider;
        QString title;
        QString icon;
        bool available = false;
        bool selected = false;
        QString help;
        friend bool operator==(const Tile&, const Tile&) = default;
    };

    // A package may hold at most this many bytes.
    static constexpr qint64 maxBytes = 1'000'000'000'000;
    // The message keeps at most this many characters; a counter shows from 801.
    static constexpr int maxDetails = 1000;

    // What sending reaches outside the form; by default the model's own
    // publishing, inbox posts and sharing services. Tests replace them.
    struct Services {
        std::function<QCoro::Task<std::optional<QString>>(OutgoingTransfer)> publish;
        std::function<QCoro::Task<QStringList>(OutgoingTransfer)> postToInboxes;
        std::function<void(Way, const OutgoingTransfer&)> share;
        // Offers a published transfer to the receiving link it is meant for.
        std::function<void(const QUuid&)> deliver;
        // Starts the upload of the transfer's cloud copy.
        std::function<void(const QUuid&)> startCloudUpload;
    };

    static Services defaultServices(AppModel& model);

    // The model's one form, made on first use and owned by the model.
    static NewTransferForm& of(AppModel& model);
    explicit NewTransferForm(AppModel& model, QObject* parent = nullptr);

    void setServices(Services services) { services_ = std::move(services); }

    // Typed texts.
    QString name, company, project, details, recipients;
    void setName(const QString& text);
    void setCompany(const QString& text);
    void setProject(const QString& text);
    void setRecipients(const QString& text);
    // Longer text is cut to its first 1000 characters as the user sees them.
    void setDetails(const QString& text);
    // Fills an empty name and company with the defaults, as each showing does.
    void fillDefaults();

    const std::vector<PickedFile>& files() const { return files_; }
    bool counting() const { return adding_ > 0; }
    bool working() const { return working_; }
    const std::optional<QString>& problem() const { return problem_; }

    // The send method: none is peer to peer. Choosing one keeps it for the
    // next form too.
    const std::optional<CloudProvider>& method() const { return method_; }
    void chooseMethod(std::optional<CloudProvider> provider);
    // The upload-into-their-cloud option of the drop banner.
    bool hostedOn() const { return hostedOn_; }
    void setHostedOn(bool on);

    // The model's drop target, if any.
    const std::optional<DropTarget>& dropTarget() const;
    // The connected account the chosen method uses; none goes peer to peer.
    CloudAccount* cloudAccount() const;
    // The receiver's provider the package goes up to first, if any.
    std::optional<CloudProvider> hostedProvider() const;
    // The three tiles, in order: peer to peer, Google Drive, Dropbox.
    std::vector<Tile> tiles() const;

    // The drop banner's texts (empty without a drop target). The checkbox
    // label is empty when the link takes no upload into its owner's cloud.
    QString bannerHeadline() const;
    QString bannerDetail() const;
    QString hostedLabel() const;
    static QString hostedHelp();
    // "Send to " and the target's name.
    QString sendToTitle() const;
    // The banner came into view: an empty project takes the link's project.
    void bannerShown();
    // "Don’t Send to This Link".
    void dropTargetAway();

    // Derived values.
    qint64 total() const;
    QStringList emails() const;
    std::optional<QString> badEmail() const;
    bool ready() const;
    // The footer's hint and the file list's texts.
    QString hint() const;
    // "“x” doesn’t look like an email address."; empty without a bad address.
    QString badEmailText() const;
    // The character counter under the message; empty below 801 characters.
    QString detailsCounter() const;
    QString filesHeadline() const;
    // The warning under a list above 1 TB; empty otherwise.
    QString sizeWarning() const;
    QString methodNote() const;

    // The rules on their own, for the table tests.
    static QStringList splitEmails(const QString& text);
    static std::optional<QString> firstBadEmail(const QStringList& emails);
    static bool isReady(qint64 fileCount, qint64 total, bool counting, bool dropTarget, bool badEmail);
    static QString cutDetails(const QString& text);
    static int characterCount(const QString& text);

    // Adds what lies at the locations: folders are walked off the main
    // thread, files already listed are left out, the rest is appended in
    // the order of the additions.
    void add(const QList<QUrl>& urls);
    void addPaths(const QStringList& paths);
    // Removes every file with that local path.
    void remove(const QString& localPath);
    void move(int from, int to);
    void clear();

    // Turns the form into a published outgoing transfer and shares its link.
    // Does nothing while not ready or already sending.
    QCoro::Task<> send(Way way);

signals:
    void changed();

private:
    static QCoro::Task<> sendTask(QPointer<NewTransferForm> self, Way way);
    // Clears what went out after a send on any road; the recipients text
    // stays on the hosted-upload road.
    struct Sent {
        std::vector<PickedFile> files;
        QString project, details, recipients;
    };
    void clearSent(const Sent& sent, bool recipientsToo);
    void finishAdd(quint64 ticket, std::vector<PickedFile> found);
    void touch();

    AppModel& model_;
    Services services_;
    std::vector<PickedFile> files_;
    int adding_ = 0;
    quint64 nextTicket_ = 0;
    quint64 nextApplied_ = 0;
    std::map<quint64, std::vector<PickedFile>> arrived_;
    bool working_ = false;
    std::optional<QString> problem_;
    std::optional<CloudProvider> method_;
    bool hostedOn_ = true;
};

// The choice of a remembered value in a recent-value field.
namespace RecentPick {

// The field's text after choosing `value`. Other fields take the value; an
// e-mail field that already holds the value as one of its addresses stays as
// it is, a blank one takes the value, and any other gets ", " and the value
// appended.
QString apply(Recents::Field field, const QString& text, const QString& value);

} // namespace RecentPick
