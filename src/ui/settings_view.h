#pragma once

#include <QWidget>

class AppModel;
class CloudAccount;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;

// The Receiving tab: opening at login, the tray icon, where received files
// go and whether to ask each time. Every change is stored at once.
class ReceivingSettings : public QWidget {
    Q_OBJECT

public:
    explicit ReceivingSettings(AppModel& model, QWidget* parent = nullptr);

    QCheckBox* atLoginBox() const { return atLogin_; }
    QCheckBox* menuBarBox() const { return menuBar_; }
    QLabel* folderLabel() const { return folderLabel_; }
    QPushButton* changeButton() const { return change_; }
    QCheckBox* askBox() const { return ask_; }
    const QString& folder() const { return folder_; }

private:
    void choose();

    AppModel& model_;
    QString folder_;
    QCheckBox* atLogin_;
    QCheckBox* menuBar_;
    QLabel* folderLabel_;
    QPushButton* change_;
    QCheckBox* ask_;
};

// The Connection tab: how reachable this computer is, as the port mapper
// reports it, and the listening port. A changed port is applied by "Apply"
// and also when the tab leaves the screen.
class ConnectionSettings : public QWidget {
    Q_OBJECT

public:
    explicit ConnectionSettings(AppModel& model, QWidget* parent = nullptr);

    QLabel* statusLabel() const { return status_; }
    QLabel* statusSymbol() const { return symbol_; }
    QLabel* adviceLabel() const { return advice_; }
    QLabel* detailLabel() const { return detail_; }
    QLabel* problemLabel() const { return problem_; }
    QPushButton* checkAgainButton() const { return checkAgain_; }
    QLineEdit* portField() const { return port_; }
    QPushButton* applyButton() const { return apply_; }

    // The port rule: applies a valid changed port of 1024 or more.
    bool applyPort();
    void refresh();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    AppModel& model_;
    QLabel* symbol_;
    QLabel* status_;
    QLabel* advice_;
    QLabel* detail_;
    QLabel* problem_;
    QPushButton* checkAgain_;
    QLineEdit* port_;
    QPushButton* apply_;
};

// The Cloud tab: the user's own Google Drive and Dropbox, how many days
// uploads stay, and what is on the cloud now.
class CloudSettings : public QWidget {
    Q_OBJECT

public:
    explicit CloudSettings(AppModel& model, QWidget* parent = nullptr);

    QSpinBox* keepDaysBox() const { return keepDays_; }
    // "On your cloud now": null while nothing is.
    QLabel* onCloudLabel() const;
    // The row of a provider: its widgets are found by object name
    // ("status", "button", "error").
    QWidget* row(int index) const;

    void refresh();

private:
    QWidget* makeRow(CloudAccount& account, const QString& symbol);
    void refreshRow(QWidget* row, CloudAccount& account);
    void showKeepDays(int days);

    AppModel& model_;
    std::vector<std::pair<QWidget*, CloudAccount*>> providerRows_;
    QSpinBox* keepDays_;
    QWidget* onCloudRow_;
    QLabel* onCloud_;
};

// The Logo tab: the company logo shown in the header and sent with every
// package.
class LogoSettings : public QWidget {
    Q_OBJECT

public:
    explicit LogoSettings(AppModel& model, QWidget* parent = nullptr);

    QLabel* picture() const { return picture_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* removeButton() const { return remove_; }
    QLabel* problemLabel() const { return problem_; }

    // The picture panel, then the logo made from the chosen file.
    void choose();
    void refresh();

private:
    AppModel& model_;
    QLabel* picture_;
    QPushButton* choose_;
    QPushButton* remove_;
    QLabel* problem_;
};

// The Account tab: the company name, the state of the e-mail account and
// the download page's address.
class AccountSettings : public QWidget {
    Q_OBJECT

public:
    explicit AccountSettings(AppModel& model, QWidget* parent = nullptr);

    QLineEdit* companyField() const { return company_; }
    QLabel* accountTitle() const { return accountTitle_; }
    QLabel* accountValue() const { return accountValue_; }
    QPushButton* signOutButton() const { return signOut_; }
    QLabel* signedOutLabel() const { return signedOut_; }

    void refresh();

private:
    AppModel& model_;
    QLineEdit* company_;
    QWidget* accountRow_;
    QLabel* accountTitle_;
    QLabel* accountValue_;
    QPushButton* signOut_;
    QLabel* signedOut_;
};

// The settings window: five tabs, opening on the first. Each tab is built
// afresh with its starting state when the window is made.
class SettingsView : public QWidget {
    Q_OBJECT

public:
    enum Tab { receiving, connection, cloud, logo, account };

    explicit SettingsView(AppModel& model, QWidget* parent = nullptr);

    QTabWidget* tabs() const { return tabs_; }
    ReceivingSettings* receivingTab() const { return receiving_; }
    ConnectionSettings* connectionTab() const { return connection_; }
    CloudSettings* cloudTab() const { return cloud_; }
    LogoSettings* logoTab() const { return logo_; }
    AccountSettings* accountTab() const { return account_; }

private:
    QTabWidget* tabs_;
    ReceivingSettings* receiving_;
    ConnectionSettings* connection_;
    CloudSettings* cloud_;
    LogoSettings* logo_;
    AccountSettings* account_;
};
