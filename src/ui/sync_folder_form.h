#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

class AppModel;

// What the sync-folder sheet keeps and does, apart from drawing it: the
// folder, the access, who shares it and with whom, and `share()`, which
// creates the host share, publishes its link, posts it to the recipients'
// inboxes, selects it and opens the e-mail. Main thread.
class SyncFolderForm : public QObject {
    Q_OBJECT

public:
    explicit SyncFolderForm(AppModel& model, QObject* parent = nullptr);

    const std::optional<QString>& folder() const { return folder_; }
    void setFolder(const std::optional<QString>& folder);
    bool readWrite() const { return readWrite_; }
    void setReadWrite(bool on);
    const QString& name() const { return name_; }
    void setName(const QString& name);
    const QString& company() const { return company_; }
    void setCompany(const QString& company);
    const QString& recipients() const { return recipients_; }
    void setRecipients(const QString& text);
    bool linkOnly() const { return linkOnly_; }
    void setLinkOnly(bool on);
    bool working() const { return working_; }
    const std::optional<QString>& problem() const { return problem_; }

    // The addresses typed, cut at commas, semicolons, spaces and line feeds.
    static QStringList emails(const QString& recipients);
    QStringList emails() const { return emails(recipients_); }
    // A folder, a name, and either "Just make a link" or plausible addresses.
    bool ready() const;
    bool signedIn() const;
    // The main button: ready, not working, signed in.
    bool canShare() const;
    QString shareTitle() const;
    // The caption under the access picker.
    QString accessCaption() const;

    // When the sheet shows with an empty name: the model's display name.
    void fillName();

    // Creates, publishes, posts and selects the share; see the class comment.
    QCoro::Task<> share();
    // The sheet was closed: a share still being published is withdrawn when
    // publishing ends, and nothing is posted, mailed or selected.
    void cancel();
    bool cancelled() const { return cancelled_; }

    // The share's id, once `share()` created it; for tests.
    const std::optional<QUuid>& created() const { return created_; }

signals:
    void changed();
    // share() ended with success: the sheet closes.
    void finished();

private:
    AppModel& model_;
    std::optional<QString> folder_;
    bool readWrite_ = false;
    QString name_;
    QString company_;
    QString recipients_;
    bool linkOnly_ = false;
    bool working_ = false;
    std::optional<QString> problem_;
    bool cancelled_ = false;
    std::optional<QUuid> created_;
};
