#pragma once

#include <QWidget>

class Account;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class SignInForm;

// The page that stands in for the new-transfer form until the user has a
// confirmed account: the sign-in form, or "Check your email" while a new
// address waits for confirmation. Draws SignInForm and the account's own
// state; every click goes to the form. Main thread.
class SignInView : public QWidget {
    Q_OBJECT

public:
    explicit SignInView(Account& account, QWidget* parent = nullptr);

    SignInForm& form() const { return *form_; }

    QLabel* titleLabel() const { return title_; }
    QPushButton* signInMode() const { return signInMode_; }
    QPushButton* newAccountMode() const { return newAccountMode_; }
    QLineEdit* nameField() const { return name_; }
    QLineEdit* emailField() const { return email_; }
    QLineEdit* passwordField() const { return password_; }
    QCheckBox* showPasswordBox() const { return showPassword_; }
    QPushButton* forgotButton() const { return forgot_; }
    QPushButton* goButton() const { return go_; }
    QLabel* sentToLabel() const { return sentTo_; }
    QPushButton* wrongAddressButton() const { return wrongAddress_; }
    QPushButton* clickedButton() const { return clicked_; }
    QPushButton* sendAgainButton() const { return sendAgain_; }
    QPushButton* signOutButton() const { return signOut_; }
    QProgressBar* progress() const { return progress_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* infoLabel() const { return info_; }
    bool showsConfirmation() const;

    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildForm();
    QWidget* buildConfirmation();

    SignInForm* form_;
    QLabel* title_;
    QStackedWidget* pages_;
    QPushButton* signInMode_;
    QPushButton* newAccountMode_;
    QLineEdit* name_;
    QLineEdit* email_;
    QLineEdit* password_;
    QCheckBox* showPassword_;
    QPushButton* forgot_;
    QPushButton* go_;
    QLabel* sentTo_;
    QPushButton* wrongAddress_;
    QPushButton* clicked_;
    QPushButton* sendAgain_;
    QPushButton* signOut_;
    QProgressBar* progress_;
    QLabel* error_;
    QLabel* info_;
};
