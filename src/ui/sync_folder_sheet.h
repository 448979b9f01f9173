#pragma once

#include <QDialog>

class AppModel;
class EmailField;
class QLabel;
class QProgressBar;
class QPushButton;
class RecentField;
class SyncFolderForm;

// The sheet in which the user shares a folder for sync: the folder, the
// access, who shares it and with whom. Draws SyncFolderForm; its main
// button runs share(). "Cancel" closes it and stops a share still on its way
// out. Built anew for each presentation. Main thread.
class SyncFolderSheet : public QDialog {
    Q_OBJECT

public:
    explicit SyncFolderSheet(AppModel& model, QWidget* parent = nullptr);

    SyncFolderForm& form() const { return *form_; }
    QLabel* folderLabel() const { return folder_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* readOnlyButton() const { return readOnly_; }
    QPushButton* readWriteButton() const { return readWrite_; }
    QLabel* accessCaption() const { return access_; }
    RecentField* nameField() const { return name_; }
    RecentField* companyField() const { return company_; }
    QPushButton* emailItButton() const { return emailIt_; }
    QPushButton* linkOnlyButton() const { return linkOnly_; }
    EmailField* emailField() const { return email_; }
    QLabel* signInNote() const { return signIn_; }
    QLabel* problemLabel() const { return problem_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* shareButton() const { return share_; }

    void reject() override;
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void choose();

    AppModel& model_;
    SyncFolderForm* form_;
    QLabel* folder_;
    QPushButton* choose_;
    QPushButton* readOnly_;
    QPushButton* readWrite_;
    QLabel* access_;
    RecentField* name_;
    RecentField* company_;
    QPushButton* emailIt_;
    QPushButton* linkOnly_;
    EmailField* email_;
    QLabel* signIn_;
    QLabel* problem_;
    QPushButton* cancel_;
    QProgressBar* spinner_;
    QPushButton* share_;
};
