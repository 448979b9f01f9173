#pragma once

#include "ui/push_rules.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <optional>

class AppModel;
class ContactPicker;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

// The sheet that pushes a package into other people's in-app inboxes: tick
// people from the contact book or type addresses, push once, then see the
// error sentence or the done state. The presenting view hands in the project,
// the addresses the package already went to and the push itself. Closing the
// sheet while a push runs leaves the push running; its result is then
// dropped. Main thread.
class PushSheet : public QDialog {
    Q_OBJECT

public:
    // Pushes to the addresses; nothing on success, else one sentence.
    using Push = std::function<QCoro::Task<std::optional<QString>>(QStringList)>;

    PushSheet(
        AppModel& model, const QString& project, const QStringList& already, Push push, QWidget* parent = nullptr);

    // The sheets of a sent and of a received package, pushing through the model.
    static PushSheet* forOutgoing(AppModel& model, const QUuid& id, QWidget* parent);
    static PushSheet* forIncoming(AppModel& model, const QUuid& id, QWidget* parent);

    const PushRules& rules() const { return rules_; }
    ContactPicker* picker() const { return picker_; }
    QLineEdit* typedField() const { return typed_; }
    QLabel* problemLabel() const { return problem_; }
    QPushButton* pushButton() const { return push_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* doneButton() const { return doneButton_; }
    QLabel* doneLabel() const { return doneLabel_; }
    QProgressBar* spinner() const { return spinner_; }

    // The Push button's action.
    void startPush();

    void done(int result) override;

private:
    static QCoro::Task<> run(QPointer<PushSheet> self, Push push, QStringList addresses);
    void finish(const std::optional<QString>& outcome);
    void refresh();

    PushRules rules_;
    Push pushAction_;
    bool closed_ = false;
    ContactPicker* picker_;
    QLineEdit* typed_;
    QLabel* problem_;
    QProgressBar* spinner_;
    QPushButton* cancel_;
    QPushButton* push_;
    QStackedWidget* pages_;
    QLabel* doneLabel_;
    QPushButton* doneButton_;
};
