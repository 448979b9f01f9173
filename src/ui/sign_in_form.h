#pragma once

#include "service/account.h"

#include <QObject>
#include <QPointer>
#include <QString>

// What the sign-in page decides and does, apart from drawing it: the typed
// fields, which page the account's stage asks for, when the main button is
// enabled, and the requests it sends to the account. Everything the page shows
// besides the typed fields is the account's own state. Main thread.
class SignInForm : public QObject {
    Q_OBJECT

public:
    enum class Page { form, confirmation };

    static inline const QString showPasswordKey = QStringLiteral("kestrove.showPassword");
    static inline const QString lastEmailKey = QStringLiteral("kestrove.lastEmail");

    // Starts in "Sign In" mode with the last address the account saved.
    explicit SignInForm(Account& account, QObject* parent = nullptr);

    static Page page(Account::Stage stage);
    static QString title(Account::Stage stage);
    // The main button's rule, on the fields as typed (no trimming).
    static bool canGo(bool working, bool creating, const QString& name, const QString& email, const QString& password);
    // The address the identity service sends its confirmation e-mails from.
    static QString confirmationSender();

    Account& account() const { return *account_; }
    Page page() const { return page(account_->stage()); }

    bool creating() const { return creating_; }
    void setCreating(bool on);
    const QString& name() const { return name_; }
    void setName(const QString& name);
    const QString& email() const { return email_; }
    void setEmail(const QString& email);
    const QString& password() const { return password_; }
    void setPassword(const QString& password);
    // Stored for every sign-in page and across launches; hidden (dots) until
    // the person asks to see the password.
    static bool showPassword();
    void setShowPassword(bool on);

    bool canGo() const;
    QString goTitle() const;

    // "Sign In" or "Create Account", from the button or Return in the password
    // field. While a request of the account runs this does nothing, so one
    // sign-in never overlaps another. The password is emptied when it ends.
    void go();
    void forgotPassword();
    void checkNow();
    void sendAgain();
    // Back to the form in "Sign In" mode; the address stays.
    void signOut();
    // Back to the form in "New Account" mode with the account's name kept and
    // the address and password empty.
    void wrongAddress();

signals:
    void changed();

private:
    static QCoro::Task<> goTask(QPointer<SignInForm> self, QPointer<Account> account, bool creating, QString name,
        QString email, QString password);

    QPointer<Account> account_;
    bool creating_ = false;
    QString name_;
    QString email_;
    QString password_;
};
