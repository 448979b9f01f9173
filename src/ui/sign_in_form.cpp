/*
 * Keeps the typed sign-in fields and turns the account's state into the page, title and button
 * decisions. The setters store a value and emit changed only when it differs, and the account's
 * own changed signal is passed on, so a view can redraw from one signal. go() copies the fields
 * into goTask(), which awaits the account's request and then empties the password. The choice to
 * show the password lives in the user defaults, not in the object.
 */
#include "sign_in_form.h"

#include "platform/user_defaults.h"

#include <pwd.h>
#include <unistd.h>

namespace {

// The full name of the computer's user from the password database, else the
// login name.
QString systemFullName()
{
    if (const passwd* pw = getpwuid(getuid())) {
        // The gecos field is comma-separated with the full name first, so "Ann,Room 4,12" gives
        // "Ann"; a null or blank field falls through to the login name.
        const QString gecos = QString::fromLocal8Bit(pw->pw_gecos ? pw->pw_gecos : "").section(u',', 0, 0).trimmed();
        if (!gecos.isEmpty())
            return gecos;
        return QString::fromLocal8Bit(pw->pw_name);
    }
    return {};
}

} // namespace

SignInForm::SignInForm(Account& account, QObject* parent)
    : QObject(parent)
    , account_(&account)
    , email_(platform::UserDefaults::string(lastEmailKey).value_or(QString()))
{
    connect(&account, &Account::changed, this, &SignInForm::changed);
}

SignInForm::Page SignInForm::page(Account::Stage stage)
{
    return stage == Account::Stage::awaitingConfirmation ? Page::confirmation : Page::form;
}

QString SignInForm::title(Account::Stage stage)
{
    return page(stage) == Page::confirmation ? QStringLiteral("Check your email")
                                             : QStringLiteral("Sign in to send files");
}

bool SignInForm::canGo(bool working, bool creating, const QString& name, const QString& email, const QString& password)
{
    // Spaces count as typed text: an empty name, email "a" and password " " pass when signing in
    // but fail when creating.
    return !working && !email.isEmpty() && !password.isEmpty() && (!creating || !name.isEmpty());
}

QString SignInForm::confirmationSender()
{
    // The identity service's own sending address; a deployment may name
    // another one.
    return platform::UserDefaults::string(QStringLiteral("kestrove.mailSender"))
        .value_or(QStringLiteral("noreply@kestrove.app"));
}

void SignInForm::setCreating(bool on)
{
    if (creating_ == on)
        return;
    creating_ = on;
    emit changed();
}

void SignInForm::setName(const QString& name)
{
    if (name_ == name)
        return;
    name_ = name;
    emit changed();
}

void SignInForm::setEmail(const QString& email)
{
    if (email_ == email)
        return;
    email_ = email;
    emit changed();
}

void SignInForm::setPassword(const QString& password)
{
    if (password_ == password)
        return;
    password_ = password;
    emit changed();
}

bool SignInForm::showPassword()
{
    const QVariant stored = platform::UserDefaults::value(showPasswordKey);
    // A missing value, or one that is not a bool, reads as hidden.
    return stored.typeId() == QMetaType::Bool ? stored.toBool() : false;
}

void SignInForm::setShowPassword(bool on)
{
    // With nothing stored yet, an explicit false is still written, although showPassword() already
    // reads false.
    if (showPassword() == on && platform::UserDefaults::value(showPasswordKey).isValid())
        return;
    platform::UserDefaults::setValue(showPasswordKey, on);
    emit changed();
}

bool SignInForm::canGo() const
{
    return canGo(account_->working(), creating_, name_, email_, password_);
}

QString SignInForm::goTitle() const
{
    return creating_ ? QStringLiteral("Create Account") : QStringLiteral("Sign In");
}

void SignInForm::go()
{
    if (!account_ || account_->working())
        return;
    goTask(QPointer<SignInForm>(this), account_, creating_, name_, email_, password_);
}

// Static and with its arguments by value, because the form may be edited or destroyed while the
// request is awaited; the QPointer tells whether there is still a form to clear.
QCoro::Task<> SignInForm::goTask(
    QPointer<SignInForm> self, QPointer<Account> account, bool creating, QString name, QString email, QString password)
{
    if (creating)
        co_await account->create(name, email, password);
    else
        co_await account->signIn(email, password, systemFullName());
    if (self)
        self->setPassword(QString());
}

void SignInForm::forgotPassword()
{
    if (account_)
        account_->resetPassword(email_);
}

void SignInForm::checkNow()
{
    if (account_)
        account_->checkNow();
}

void SignInForm::sendAgain()
{
    if (account_)
        account_->resendConfirmation();
}

void SignInForm::signOut()
{
    if (!account_)
        return;
    account_->signOut();
    creating_ = false;
    password_.clear();
    emit changed();
}

void SignInForm::wrongAddress()
{
    if (!account_)
        return;
    // Copied before signing out, so the kept name does not depend on what the account holds
    // afterwards.
    const QString kept = account_->name();
    account_->signOut();
    name_ = kept;
    email_.clear();
    password_.clear();
    creating_ = true;
    emit changed();
}
