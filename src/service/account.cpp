/*
 * Signs the user in and out over the identity service and keeps the session usable across runs.
 * create() and signIn() pass the service's reply to adopt(), which stores the tokens and starts a
 * new session; refreshVerification() then decides between the verified stage and the confirmation
 * poll. Requests get their ID token from token(), which refreshes it when it has run out. Replies
 * can arrive after the object is gone or the session has changed, so the coroutines recheck a
 * QPointer before touching members again, and session_ or pollGeneration_ where a stale result
 * would matter.
 */
#include "account.h"

#include "identity.h"
#include "platform/config.h"
#include "platform/keychain.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"

#include <QJsonArray>
#include <QStringDecoder>
#include <QVariantMap>
#include <cmath>

namespace {

// These strings locate data stored by earlier runs; changing one leaves the saved profile, address
// or refresh token unfound.
const QString accountKey = QStringLiteral("kestrove.account");
const QString lastEmailKey = QStringLiteral("kestrove.lastEmail");
const QString keychainService = QStringLiteral("com.kestrove.account");
const QString keychainLabel = QStringLiteral("Kestrove account");
// Stands in for both the refresh token and the ID token in test runs.
const QString testPlaceholder = QStringLiteral("kestrove-test");
const QString testDomain = QStringLiteral("kestrove.test");
const QString signInAgain = QStringLiteral("Please sign in again.");

// Spaces (every Unicode space separator) and tabs at both ends; line breaks
// stay.
QString trimSpaces(const QString& s)
{
    auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = s.size();
    // For " \tAnn " (size 6) begin stops at 2 and end at 5, so mid(2, 3) gives "Ann". In an
    // all-blank string begin reaches the end and the result is empty.
    while (begin < end && blank(s[begin]))
        ++begin;
    while (end > begin && blank(s[end - 1]))
        --end;
    return s.mid(begin, end - begin);
}

// Seconds an ID token is handed out: the announced lifetime less 120 s;
// "3600" when none is announced, 3,400 s when it is not a number.
double usableSeconds(const QJsonValue& announced)
{
    // The lifetime is expected as a JSON string; a JSON number counts as not announced and gives
    // 3600 - 120 = 3480.
    const QString text = announced.isString() ? announced.toString() : QStringLiteral("3600");
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds))
        return 3400;
    // A lifetime below 120 turns negative, "60" giving -60, so the token counts as expired at once
    // and the next token() call refreshes.
    return seconds - 120;
}

QString textOrEmpty(const QVariant& v)
{
    // The type is checked because toString() would also convert numbers and other types; a value
    // of the wrong type reads as empty instead.
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

} // namespace

Account::Account(QObject* parent)
    : QObject(parent)
{
    // Single shot, because pollCheck() starts the timer again after its check has ended: a slow
    // reply delays the next check rather than piling checks up.
    pollTimer_.setSingleShot(true);
    pollTimer_.setTimerType(Qt::PreciseTimer);
    connect(&pollTimer_, &QTimer::timeout, this, &Account::pollNow);

    const QVariant stored = platform::UserDefaults::value(accountKey);
    if (stored.typeId() == QMetaType::QVariantMap) {
        // The profile is filled in right away, but the stage stays signedOut until restore() has
        // found the refresh token that belongs to it.
        const QVariantMap profile = stored.toMap();
        name_ = textOrEmpty(profile.value(QStringLiteral("name")));
        email_ = textOrEmpty(profile.value(QStringLiteral("email")));
        uid_ = textOrEmpty(profile.value(QStringLiteral("uid")));
        const QVariant verified = profile.value(QStringLiteral("verified"));
        restore(QPointer(this), verified.typeId() == QMetaType::Bool && verified.toBool());
    }
    if (const auto test = testUID()) {
        uid_ = *test;
        email_ = *test + u'@' + testDomain;
        name_ = platform::Config::current()->testName.value_or(*test);
        refreshToken_ = testPlaceholder;
        stage_ = Stage::verified;
    }
}

Account::~Account() = default;

// Static and handed a QPointer, since the account may be destroyed while the keychain is being
// read.
QCoro::Task<> Account::restore(QPointer<Account> self, bool verified)
{
    self->restoring_ = true;
    // adopt() and signOut() both raise session_, so a differing number after the wait means the
    // token read belongs to an earlier session and is dropped.
    const int session = self->session_;
    auto reading = keychainRead();
    const std::optional<QString> token = co_await std::move(reading);
    if (!self)
        co_return;
    self->restoring_ = false;
    // A sign-in or sign-out while the keychain was asked has the last word.
    if (token && session == self->session_) {
        self->refreshToken_ = token;
        // Without a stored address the token is kept but the stage stays signedOut. Otherwise the
        // stored flag picks the stage without asking the service.
        if (!self->email_.isEmpty()) {
            self->setStage(verified ? Stage::verified : Stage::awaitingConfirmation);
            if (self->stage_ == Stage::awaitingConfirmation)
                self->startPolling();
        }
    }
    // Emitted whether or not a token was found, so that whoever waits for the restore is released
    // in either case.
    emit self->restoreDone();
}

std::optional<QString> Account::testUID()
{
    const auto config = platform::Config::current();
    if (!config->home)
        return std::nullopt;
    return config->testUid;
}

// ---- observed fields

void Account::setStage(Stage stage)
{
    // An unchanged value sends no signal. The member is assigned before the signal because
    // directly connected slots run inside the emit and read the new value; the setters below
    // follow the same pattern.
    if (stage_ == stage)
        return;
    stage_ = stage;
    emit changed();
}

void Account::setName(const QString& name)
{
    if (name_ == name)
        return;
    name_ = name;
    emit changed();
}

void Account::setEmail(const QString& email)
{
    if (email_ == email)
        return;
    email_ = email;
    emit changed();
}

void Account::setUid(const QString& uid)
{
    if (uid_ == uid)
        return;
    uid_ = uid;
    emit changed();
}

void Account::setWorking(bool working)
{
    if (working_ == working)
        return;
    working_ = working;
    emit changed();
}

void Account::setError(const std::optional<QString>& error)
{
    Q_ASSERT(onMainThread());
    if (error_ == error)
        return;
    error_ = error;
    emit changed();
}

void Account::setInfo(const std::optional<QString>& info)
{
    Q_ASSERT(onMainThread());
    if (info_ == info)
        return;
    info_ = info;
    emit changed();
}

void Account::begin()
{
    // Each operation that calls begin() ends with setWorking(false), on success and on failure,
    // unless the account has been destroyed meanwhile.
    setWorking(true);
    setError(std::nullopt);
    setInfo(std::nullopt);
}

// ---- user operations

QCoro::Task<> Account::create(QString name, QString email, QString password)
{
    Q_ASSERT(onMainThread());
    name = trimSpaces(name);
    email = trimSpaces(email).toLower();
    // Refused before begin(), so the working flag is not touched and needs no reset.
    if (name.isEmpty()) {
        setError(QStringLiteral("Please enter your name."));
        co_return;
    }
    // The account can be destroyed during any co_await, so self is tested after each one before a
    // member is used. The strings are taken by value because the coroutine outlives the call that
    // started it.
    QPointer<Account> self(this);
    begin();
    try {
        const QJsonObject signUp { { "email", email }, { "password", password }, { "returnSecureToken", true } };
        const QJsonObject reply = co_await call(QStringLiteral("accounts:signUp"), signUp);
        if (!self)
            co_return;
        // Must come before the update request, which sends the idToken_ stored here.
        adopt(reply, name);
        const QJsonObject update { { "idToken", idToken_.value_or(QString()) }, { "displayName", name },
            { "returnSecureToken", false } };
        co_await call(QStringLiteral("accounts:update"), update);
        if (!self)
            co_return;
        co_await sendConfirmation();
        if (!self)
            co_return;
        // Reached when all requests have succeeded; a failure skips to the catch and leaves the
        // stage as it was. save() has to follow setStage(), because it derives the stored verified
        // flag from the stage.
        setStage(Stage::awaitingConfirmation);
        save();
        startPolling();
    } catch (const std::exception& e) {
        if (self)
            setError(friendly(e));
    }
    if (self)
        setWorking(false);
}

QCoro::Task<> Account::signIn(QString email, QString password, QString name)
{
    Q_ASSERT(onMainThread());
    email = trimSpaces(email).toLower();
    QPointer<Account> self(this);
    begin();
    try {
        const QJsonObject signIn { { "email", email }, { "password", password }, { "returnSecureToken", true } };
        const QJsonObject reply = co_await call(QStringLiteral("accounts:signInWithPassword"), signIn);
        if (!self)
            co_return;
        const QJsonValue serviceName = reply.value("displayName");
        // The name held by the service wins; the one passed in is used when the reply has none or
        // an empty one.
        adopt(reply, serviceName.isString() && !serviceName.toString().isEmpty() ? serviceName.toString() : name);
        // Decided by this check alone: a stage left from an earlier session
        // says nothing about the address just signed in.
        const bool confirmed = co_await refreshVerification();
        if (!self)
            co_return;
        if (confirmed) {
            save();
        } else {
            co_await sendConfirmation();
            if (!self)
                co_return;
            // The stage is set before save(), so that a verified stage left from an earlier
            // session is not written into the new profile.
            setStage(Stage::awaitingConfirmation);
            startPolling();
            save();
        }
    } catch (const std::exception& e) {
        if (self)
            setError(friendly(e));
    }
    if (self)
        setWorking(false);
}

QCoro::Task<> Account::resendConfirmation()
{
    Q_ASSERT(onMainThread());
    QPointer<Account> self(this);
    begin();
    try {
        co_await sendConfirmation();
        if (!self)
            co_return;
        setInfo(QStringLiteral("Sent again to ") + email_ + QStringLiteral(". Check your inbox (and spam)."));
    } catch (const std::exception& e) {
        if (self)
            setError(friendly(e));
    }
    if (self)
        setWorking(false);
}

// Needs no session: the request carries just the address, and the stage and tokens stay as they
// are.
QCoro::Task<> Account::resetPassword(QString email)
{
    Q_ASSERT(onMainThread());
    email = trimSpaces(email).toLower();
    if (email.isEmpty()) {
        setError(QStringLiteral("Enter your email first."));
        co_return;
    }
    QPointer<Account> self(this);
    begin();
    try {
        const QJsonObject reset { { "requestType", "PASSWORD_RESET" }, { "email", email } };
        co_await call(QStringLiteral("accounts:sendOobCode"), reset);
        if (!self)
            co_return;
        setInfo(QStringLiteral("A password reset link is on its way to ") + email + u'.');
    } catch (const std::exception& e) {
        if (self)
            setError(friendly(e));
    }
    if (self)
        setWorking(false);
}

QCoro::Task<> Account::checkNow()
{
    Q_ASSERT(onMainThread());
    QPointer<Account> self(this);
    begin();
    try {
        // The result is not needed here: a confirmed address shows through the stage that
        // refreshVerification() sets, and an unconfirmed one leaves no message.
        co_await refreshVerification();
    } catch (const std::exception& e) {
        if (self)
            setError(friendly(e));
    }
    if (self)
        setWorking(false);
}

void Account::signOut()
{
    Q_ASSERT(onMainThread());
    // Stops the poll first, so that no further check is scheduled for the session being ended.
    cancelPoll();
    setStage(Stage::signedOut);
    refreshToken_.reset();
    idToken_.reset();
    setUid(QString());
    // Makes a token refresh, confirmation check or keychain read still under way discard its
    // result instead of bringing the old session back.
    ++session_;
    keychainDelete();
    // Removes the profile but not the last address stored under lastEmailKey; name_ and email_
    // also keep their values in memory.
    platform::UserDefaults::remove(accountKey);
}

// ---- tokens

QCoro::Task<QString> Account::token()
{
    Q_ASSERT(onMainThread());
    if (testUID())
        co_return testPlaceholder;
    // The cached token is handed out without a request until idExpires_, which already lies ahead
    // of the announced end.
    if (idToken_ && platform::Clock::now() < idExpires_)
        co_return QString(*idToken_); // a copy: QCoro 0.8 moves from an lvalue handed to co_return
    if (!refreshToken_)
        throw AccountError(signInAgain);
    QPointer<Account> self(this);
    const int session = session_;
    const QJsonObject reply = co_await Identity::refresh(*refreshToken_);
    // The refresh reply spells its fields id_token, expires_in and refresh_token, unlike the
    // idToken, expiresIn and refreshToken that adopt() reads.
    const QJsonValue id = reply.value("id_token");
    if (!id.isString())
        throw AccountError(signInAgain);
    // A reply for a session that has since ended is handed to its caller but
    // not kept.
    if (self && session == session_) {
        idToken_ = id.toString();
        idExpires_ = platform::Clock::now().adding(usableSeconds(reply.value("expires_in")));
        const QJsonValue renewed = reply.value("refresh_token");
        // The keychain is written just when the service has issued a different refresh token, not
        // on every refresh.
        if (renewed.isString() && !renewed.toString().isEmpty() && renewed.toString() != refreshToken_) {
            refreshToken_ = renewed.toString();
            keychainWrite(*refreshToken_);
        }
    }
    co_return id.toString();
}

void Account::adopt(const QJsonObject& reply, const QString& name)
{
    const QJsonValue id = reply.value("idToken");
    const QJsonValue refresh = reply.value("refreshToken");
    const QJsonValue local = reply.value("localId");
    // All three fields are checked before anything is changed, so a malformed reply throws and
    // leaves the current session intact.
    if (!id.isString() || !refresh.isString() || !local.isString())
        throw AccountError(QStringLiteral("Unexpected reply from the sign-in service."));
    ++session_;
    idToken_ = id.toString();
    refreshToken_ = refresh.toString();
    idExpires_ = platform::Clock::now().adding(usableSeconds(reply.value("expiresIn")));
    // From here on changed() may fire. The tokens and expiry are already in place, so a slot
    // calling token() gets the new session's, though email and name may still be the previous
    // ones.
    setUid(local.toString());
    const QJsonValue email = reply.value("email");
    setEmail((email.isString() ? email.toString() : email_).toLower());
    setName(name);
    keychainWrite(*refreshToken_);
}

QCoro::Task<> Account::sendConfirmation()
{
    // The local variable hides the method of the same name, hence this->. No member is used after
    // this wait, so no QPointer is needed; the callers check their own.
    const QString token = co_await this->token();
    const QJsonObject verify { { "requestType", "VERIFY_EMAIL" }, { "idToken", token } };
    co_await call(QStringLiteral("accounts:sendOobCode"), verify);
}

QCoro::Task<bool> Account::refreshVerification()
{
    QPointer<Account> self(this);
    // Taken before both requests, so the comparison after the lookup catches a session change
    // during either of them.
    const int session = session_;
    // Expires the cached token so that token() fetches a new one instead of returning the one
    // adopt() may just have stored.
    idExpires_ = distantPast();
    const QString token = co_await this->token();
    if (!self)
        co_return false;
    const QJsonObject lookup { { "idToken", token } };
    const QJsonObject reply = co_await call(QStringLiteral("accounts:lookup"), lookup);
    if (!self || session != session_)
        co_return false;
    // A missing or empty user list ends as an empty object, whose absent emailVerified counts as
    // not confirmed. The comparison is strict: the string "true" would not pass.
    const QJsonArray users = reply.value("users").toArray();
    const QJsonObject user = users.isEmpty() ? QJsonObject() : users.first().toObject();
    if (user.value("emailVerified") != QJsonValue(true))
        co_return false;
    const QJsonValue serviceName = user.value("displayName");
    if (serviceName.isString() && !serviceName.toString().isEmpty())
        setName(serviceName.toString());
    // The order matters: save() records the stage just set, cancelPoll() keeps the pollCheck()
    // that may be waiting on this call from starting the timer again, and verified() goes out when
    // all of this is in place.
    setStage(Stage::verified);
    cancelPoll();
    save();
    emit verified(name_, email_);
    co_return true;
}

void Account::save()
{
    platform::UserDefaults::setValue(accountKey,
        QVariantMap { { QStringLiteral("name"), name_ }, { QStringLiteral("email"), email_ },
            { QStringLiteral("uid"), uid_ }, { QStringLiteral("verified"), stage_ == Stage::verified } });
    // Kept under its own key so that the address outlives signOut(); an empty address does not
    // overwrite the last one.
    if (!email_.isEmpty())
        platform::UserDefaults::setValue(lastEmailKey, email_);
}

// ---- the confirmation poll

void Account::setPollInterval(std::chrono::milliseconds interval)
{
    Q_ASSERT(onMainThread());
    pollInterval_ = interval;
    // Restarts the pause from now. While a check is under way the timer is idle, and pollCheck()
    // picks up the new interval when it ends.
    if (pollTimer_.isActive())
        pollTimer_.start(pollInterval_);
}

void Account::startPolling()
{
    // Raises the generation, so a check left from an older loop cannot keep that loop going beside
    // the new one.
    cancelPoll();
    polling_ = true;
    pollTimer_.start(pollInterval_);
}

void Account::cancelPoll()
{
    polling_ = false;
    // Stopping the timer cannot recall a check already sent. If that check started with generation
    // 3 and this makes it 4, pollCheck() sees the difference and does not start the timer again.
    ++pollGeneration_;
    pollTimer_.stop();
}

void Account::pollNow()
{
    if (!polling_)
        return;
    // Ends the loop when the stage changed without cancelPoll() being called.
    if (stage_ != Stage::awaitingConfirmation) {
        polling_ = false;
        return;
    }
    pollCheck(QPointer<Account>(this), pollGeneration_);
}

QCoro::Task<> Account::pollCheck(QPointer<Account> self, int generation)
{
    try {
        co_await self->refreshVerification();
    } catch (...) {
        // The next check simply tries again.
    }
    // A check that found the address confirmed has cleared polling_ through cancelPoll(), so the
    // loop ends here; an unconfirmed or failed one goes on to the next pause.
    if (!self || !self->polling_ || self->pollGeneration_ != generation)
        co_return;
    self->pollTimer_.start(self->pollInterval_);
}

// ---- keychain

QCoro::Task<std::optional<QString>> Account::keychainRead()
{
    auto reading = platform::Keychain::read(keychainService);
    const auto data = co_await std::move(reading);
    if (!data)
        co_return std::nullopt;
    // Stateless makes a sequence cut off at the end count as an error rather than being held for
    // more input. Bytes that are not valid UTF-8 are treated as no stored token.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(*data);
    if (decoder.hasError())
        co_return std::nullopt;
    co_return text;
}

void Account::keychainWrite(const QString& token)
{
    // Failures are left to the next sign-in: the token still serves this run.
    platform::Keychain::write(keychainService, keychainLabel, token.toUtf8());
}

void Account::keychainDelete()
{
    platform::Keychain::remove(keychainService);
}
