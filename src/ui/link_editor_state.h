#pragma once

#include "model/cloud_provider.h"
#include "model/receive_box.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <vector>

class AppModel;

// What the receiving-link editor keeps and does, apart from drawing it: the
// editing fields of one link (or of one not made yet), their loading and
// saving, making the link, a new code, deleting, and the texts of the share
// bubbles. The link itself lives in the receiving links; this keeps only
// edits and hands every change to them. Main thread.
class LinkEditorState : public QObject {
    Q_OBJECT

public:
    LinkEditorState(AppModel& model, ReceiveBox::Kind kind, std::optional<ReceiveBox> box, QObject* parent = nullptr);

    ReceiveBox::Kind kind() const { return kind_; }
    bool permanent() const { return kind_ == ReceiveBox::Kind::permanent; }
    const std::optional<ReceiveBox>& box() const { return box_; }
    // The link as the receiving links hold it now (counters may have moved).
    std::optional<ReceiveBox> current() const;

    const QString& name() const { return name_; }
    const std::optional<QString>& primary() const { return primary_; }
    const std::optional<QString>& secondary() const { return secondary_; }
    const std::optional<CloudProvider>& cloud() const { return cloud_; }
    bool working() const { return working_; }
    const std::optional<QString>& problem() const { return problem_; }
    // Saves started by autosave() that have not ended yet.
    int pendingSaves() const { return pendingSaves_; }

    // Typing the name saves nothing; Return (autosave) and leaving do.
    void setName(const QString& name);
    // The folders and the cloud choice save at once.
    void setPrimary(const std::optional<QString>& path);
    void setSecondary(const std::optional<QString>& path);
    void setCloud(const std::optional<CloudProvider>& provider);

    // Fills the fields from the link, or with the defaults of a new one.
    void load();
    // Saves the fields into the existing link; nothing for a link not made
    // yet, one that vanished, or when nothing changed.
    void autosave();
    bool canCreate() const;
    // Makes, stores and publishes the link and selects it.
    QCoro::Task<> create();
    void newCode();
    // Deletes the link (its record too) and moves the selection on.
    void remove();

    // Texts of the editor.
    QString title() const;
    QString subtitle() const;
    // Step numbers: the permanent link has no name step.
    int folderStep() const { return permanent() ? 1 : 2; }
    int cloudStep() const { return permanent() ? 2 : 3; }
    int shareStep() const { return permanent() ? 3 : 4; }
    QString makeTitle() const;
    bool signedIn() const;
    QString keepDaysCaption() const;
    // "· 3 received"; empty before the first package.
    static QString receivedText(qint64 received);

    struct CloudChoice {
        std::optional<CloudProvider> provider;
        QString label;
        bool enabled = true;
    };
    std::vector<CloudChoice> cloudChoices() const;

    // The delete alert's message.
    QString deleteQuestion() const;

    // The web link and the code of a link, and the invitation it is shared with.
    static QString webLink(const ReceiveBox& box);
    static QString code(const ReceiveBox& box);
    static QString subject(const ReceiveBox& box, const QString& name);
    static QString invitation(const ReceiveBox& box, const QString& name);
    void copy() const;
    void share(bool email) const;

signals:
    void changed();

private:
    static QCoro::Task<> saveTask(QPointer<LinkEditorState> self, QPointer<AppModel> model, ReceiveBox box);
    static QCoro::Task<> newCodeTask(QPointer<LinkEditorState> self, QPointer<AppModel> model, QUuid id);
    void setProblem(const std::optional<QString>& problem);
    void setWorking(bool on);

    AppModel& model_;
    ReceiveBox::Kind kind_;
    std::optional<ReceiveBox> box_;
    QString name_;
    std::optional<QString> primary_;
    std::optional<QString> secondary_;
    std::optional<CloudProvider> cloud_;
    bool working_ = false;
    std::optional<QString> problem_;
    int pendingSaves_ = 0;
};
