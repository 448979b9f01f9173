/*
 * Keeps one cloud provider's sign-in. signIn() opens a listener on the loopback and sends the
 * browser to the provider; the redirect arrives through onConnection() and onReadable(), and
 * finishSignIn() trades its code for tokens. The refresh token is kept in memory and in the
 * keychain, and token() uses it to get short-lived access tokens. The coroutines run while the
 * account may be signed out, signed in again or destroyed, so they hold a QPointer to it and
 * compare session_ before they change its tokens. The holder at the end maps a provider to its
 * account.
 */
#include "cloud_account.h"

#include "cloud/cloud_back_end.h"
#include "cloud/cloud_http.h"
#include "cloud/oauth_redirect.h"
#include "model/cloud_error.h"
#include "platform/keychain.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"
#include "service/cloud.h"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <openssl/rand.h>

namespace {

// Passed to setTransferTimeout(), so it bounds how long a token request may go without moving any
// bytes, not how long it may take in all.
constexpr int tokenTimeoutMs = 60000;
// The most a request to the listener is read: a request line and headers.
constexpr qsizetype requestLimit = 16384;
// Requests answered at once; past it the oldest is cut, so a flood of
// connections from another program can neither pile up sockets nor keep the
// browser's redirect out while the user is in the browser.
constexpr int openRequestLimit = 16;
// A browser sends its request as soon as it connects; a connection that has
// not been answered this long after it opened is cut, so idle or trickling
// ones do not hold a place.
constexpr double requestTimeout = 5;
// A token's lifetime is cut this much short, so it is not sent in its last moments.
constexpr double lifetimeMargin = 120;
// Used as it stands when an answer gives no numeric expires_in: lifetimeMargin is not taken off
// it.
constexpr double defaultLifetime = 3480;

const QString pageStyle = QStringLiteral("font-family:-apple-system,Segoe UI,sans-serif");

// One hook for the whole process, so setBrowser() on it changes what every account opens. Being a
// local static, it is built at first use and doesn't depend on the order in which files are
// initialised.
CloudAccount::Browser& browserHook()
{
    static CloudAccount::Browser hook;
    return hook;
}

std::function<void()>& activateHook()
{
    static std::function<void()> hook;
    return hook;
}

// A reply may be released while the code resumed by its own finished signal is still running,
// where Qt forbids a plain delete; deleteLater() waits for the event loop.
struct LaterDeleter {
    void operator()(QObject* o) const { o->deleteLater(); }
};

// The two-argument arg() fills both places in one pass, so a percent sign in the provider's name
// could not be taken for a place marker.
QByteArray page(CloudProvider provider, bool connected)
{
    if (connected)
        return QStringLiteral(
            "<h2 style='%1'>Kestrove is connected to %2.</h2><p style='%1'>You can close this tab.</p>")
            .arg(pageStyle, name(provider))
            .toUtf8();
    return QStringLiteral("<h2 style='%1'>Sign-in was cancelled.</h2>").arg(pageStyle).toUtf8();
}

// Seconds from now during which the token is used: an expires_in of 3600 gives 3480. One below 120
// gives a negative number, so the token counts as expired at once and the next token() asks again.
double lifetime(const QJsonObject& answer)
{
    const QJsonValue v = answer.value(QStringLiteral("expires_in"));
    return v.isDouble() ? v.toDouble() - lifetimeMargin : defaultLifetime;
}

// A key that is missing, null or not a string gives nullopt; an empty string is still a value.
std::optional<QString> text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

} // namespace

// One browser sign-in: its listener and the secrets only this attempt knows.
struct CloudAccount::Attempt {
    QTcpServer* server = nullptr; // owned; deleted later so a handler on it can finish
    // Stays here until the code is exchanged. The browser is given only its hash, so a code caught
    // on the way is no use without this.
    QString verifier;
    // Sent with the authorization request and expected back on the redirect,
    // so no other request to the port can pass for it.
    QString state;
    // A wall-clock date for the whole sign-in, while each request's `opened` is a monotonic
    // instant; the two are compared with different clocks in checkTimeout().
    platform::Date deadline;
    struct Request {
        // Sockets delete themselves once disconnected, so an entry can turn null while it is still
        // in the list.
        QPointer<QTcpSocket> socket;
        platform::Instant opened;
    };
    QList<Request> sockets; // oldest first
};

CloudAccount::CloudAccount(CloudProvider provider, QObject* parent)
    : QObject(parent)
    , provider_(provider)
{
    // One timer serves both the sign-in deadline and the cutting of slow requests. At one look a
    // second, a request is cut roughly 5 to 6 seconds after it opened.
    timeoutTimer_.setInterval(1000);
    timeoutTimer_.setTimerType(Qt::CoarseTimer);
    connect(&timeoutTimer_, &QTimer::timeout, this, &CloudAccount::checkTimeout);
    if (!backEnd().signsIn())
        return;
    // Under KESTROVE_HOME both stores lie inside the test home.
    email_ = platform::UserDefaults::string(emailKey());
    // Runs up to its first wait inside the constructor and ends later from the event loop. Until
    // then the address may be known while isConnected() is still false.
    restore(QPointer(this));
}

// Reaches the account only through `self`, which turns null if the account is destroyed while the
// keychain is read. restoreDone() is emitted whether or not a token was found.
QCoro::Task<> CloudAccount::restore(QPointer<CloudAccount> self)
{
    self->restoring_ = true;
    const int session = self->session_;
    auto reading = self->keychainRead();
    const std::optional<QString> token = co_await std::move(reading);
    if (!self)
        co_return;
    self->restoring_ = false;
    // A sign-in or sign-out while the keychain was asked has the last word.
    if (token && session == self->session_) {
        self->refreshToken_ = token;
        emit self->changed();
    }
    emit self->restoreDone();
}

CloudAccount::~CloudAccount()
{
    stopListening();
}

const CloudBackEnd& CloudAccount::backEnd() const
{
    return CloudBackEnd::of(provider_);
}

bool CloudAccount::isAvailable() const
{
    return backEnd().isAvailable();
}

// Only the refresh token counts: an expired access token still means connected, as token() can get
// another. A back end without sign-in is connected whenever it is available.
bool CloudAccount::isConnected() const
{
    if (!backEnd().signsIn())
        return isAvailable();
    return refreshToken_.has_value();
}

void CloudAccount::setBrowser(Browser browser)
{
    browserHook() = std::move(browser);
}

void CloudAccount::setActivate(std::function<void()> activate)
{
    activateHook() = std::move(activate);
}

std::optional<quint16> CloudAccount::loopbackPort() const
{
    if (!attempt_ || !attempt_->server || !attempt_->server->isListening())
        return std::nullopt;
    return attempt_->server->serverPort();
}

QString CloudAccount::displayName() const
{
    return name(provider_);
}

QString CloudAccount::emailKey() const
{
    return QStringLiteral("kestrove.cloudEmail.") + rawValue(provider_);
}

// The name under which the keychain entry is read, written and removed. Changing it would leave
// tokens already stored out of reach.
QString CloudAccount::service() const
{
    return QStringLiteral("com.quorvi.kestrove.cloud.") + rawValue(provider_);
}

// Emits changed() only on a real change, as do the two setters below, so callers can set a value
// without checking it first.
void CloudAccount::setEmail(const std::optional<QString>& email)
{
    if (email_ == email)
        return;
    email_ = email;
    emit changed();
}

void CloudAccount::setSigningIn(bool on)
{
    if (isSigningIn_ == on)
        return;
    isSigningIn_ = on;
    emit changed();
}

void CloudAccount::setLastError(const std::optional<QString>& error)
{
    if (lastError_ == error)
        return;
    lastError_ = error;
    emit changed();
}

// ---- tokens

QCoro::Task<QString> CloudAccount::token()
{
    // Three cases in order: a back end without sign-in gives a fixed word, an access token still
    // in its lifetime is reused without a request, and otherwise the refresh token buys a new one.
    // A transport failure passes through to the caller as the NetworkError that tokenRequest()
    // throws.
    Q_ASSERT(onMainThread());
    const QString notConnected = displayName() + QStringLiteral(" isn’t connected (Settings ▸ Cloud)");
    if (!backEnd().signsIn()) {
        if (!isConnected())
            throw CloudError(notConnected);
        co_return QStringLiteral("test");
    }
    if (accessToken_ && platform::Clock::now() < accessExpires_)
        // A copy: QCoro moves from an lvalue that is co_returned.
        co_return QString(*accessToken_);
    if (!refreshToken_)
        throw CloudError(notConnected);

    QMap<QString, QString> form { { QStringLiteral("grant_type"), QStringLiteral("refresh_token") },
        { QStringLiteral("refresh_token"), *refreshToken_ } };
    backEnd().addClient(form);
    QPointer<CloudAccount> self(this);
    const int session = session_;
    // The provider and session are copied before the wait because the message below is built
    // before `self` is checked, when the members may be gone.
    const CloudProvider provider = provider_;
    const QJsonObject answer = co_await tokenRequest(form);
    const QString expired = name(provider) + QStringLiteral(" sign-in expired: connect again in Settings ▸ Cloud");
    if (!self)
        throw CloudError(expired);
    if (const auto access = text(answer, "access_token")) {
        // A refresh that crossed a sign-out or a new sign-in is not kept.
        if (session == session_) {
            accessToken_ = *access;
            accessExpires_ = platform::Clock::now().adding(lifetime(answer));
        }
        // The caller gets the token even when the session moved on; it just isn't cached for later
        // calls.
        co_return QString(*access);
    }
    // Only the provider's word that the grant is dead drops the stored sign-in. Any other answer
    // without a token fails this call and keeps the refresh token for another try. The session
    // check keeps an old refusal from signing out a newer sign-in.
    if (answer.value(QStringLiteral("error")) == QStringLiteral("invalid_grant") && session == session_)
        signOut();
    throw CloudError(expired);
}

// Writes key=value pairs joined by '&', in key order since QMap is sorted. Keys go in unescaped,
// so they must need no escaping; in values, "a/b c" becomes "a%2Fb%20c".
QByteArray CloudAccount::formBody(const QMap<QString, QString>& form)
{
    QByteArray out;
    for (auto it = form.begin(); it != form.end(); ++it) {
        if (!out.isEmpty())
            out += '&';
        out += it.key().toUtf8() + '=';
        const QString& value = it.value();
        for (qsizetype i = 0; i < value.size(); ++i) {
            // A character beyond 0xffff takes two UTF-16 units and is judged and encoded as one,
            // since half a pair has no UTF-8 form. The step over the second unit is made below, on
            // top of the loop's own.
            const char32_t c = value.at(i).isHighSurrogate() && i + 1 < value.size()
                ? QChar::surrogateToUcs4(value.at(i), value.at(i + 1))
                : value.at(i).unicode();
            const qsizetype units = c > 0xffff ? 2 : 1;
            const QString one = value.mid(i, units);
            i += units - 1;
            const bool plain
                = QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == '-' || c == '.' || c == '_' || c == '~';
            if (plain) {
                out += one.toUtf8();
            } else {
                // Escapes each UTF-8 byte, so '€' becomes %E2%82%AC. The cast keeps bytes from
                // 0x80 up from turning negative where char is signed, and the padding makes byte
                // 0x0a "0A" rather than "A".
                for (const char byte : one.toUtf8())
                    out += '%'
                        + QByteArray::number(static_cast<unsigned char>(byte), 16).rightJustified(2, '0').toUpper();
            }
        }
    }
    return out;
}

// The form is taken by value, so the coroutine owns it across the wait. Members are used only
// before that wait, which lets callers check their own pointer to the account afterwards.
QCoro::Task<QJsonObject> CloudAccount::tokenRequest(QMap<QString, QString> form)
{
    QNetworkRequest request { QUrl(backEnd().tokenURL()) };
    request.setTransferTimeout(tokenTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(Cloud::network().post(request, formBody(form)));
    co_await qCoro(reply.get()).waitForFinished();
    if (CloudHTTP::transportFailed(*reply))
        throw Cloud::NetworkError::from(*reply);
    // The status is not judged: callers read the answer's keys.
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    // A body that isn't a JSON object becomes an empty object, which callers see as an answer
    // without tokens.
    co_return doc.isObject() ? doc.object() : QJsonObject();
}

// ---- browser sign-in

QString CloudAccount::randomURLSafe(int bytes)
{
    // Base64 turns 3 bytes into 4 characters: the 48 bytes of a verifier give 64 and the 24 of a
    // state give 32. With the URL alphabet and no '=' at the end, the text can go into a query
    // unescaped.
    QByteArray random(bytes, '\0');
    // There is no weaker source to fall back on: a guessable verifier or state would defeat the
    // checks built on them, so the process ends instead.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), bytes) != 1)
        qFatal("no secure random source");
    return QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Hashes the verifier's text, not the random bytes it was made from, because the text is what
// finishSignIn() sends for the provider to compare. The 32-byte digest gives 43 characters.
QString CloudAccount::challenge(const QString& verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString CloudAccount::redirectURI(quint16 port) const
{
    return backEnd().redirectURI(port);
}

std::optional<QUrl> CloudAccount::authorizeURL(quint16 port, const QString& challenge, const QString& state) const
{
    const auto authorization = backEnd().authorization(port, challenge);
    if (!authorization)
        return std::nullopt;
    QList<std::pair<QString, QString>> items = authorization->items;
    items.append({ QStringLiteral("state"), state });
    QByteArray query;
    for (const auto& [key, value] : items) {
        if (!query.isEmpty())
            query += '&';
        // ':' and '/' stay readable while the rest is escaped, so "a:/b c" becomes "a:/b%20c" and
        // '+' becomes %2B. The query is then set in strict mode so that QUrl takes these escapes
        // as they are.
        query += key.toLatin1() + '=' + QUrl::toPercentEncoding(value, ":/");
    }
    QUrl url(authorization->page);
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

void CloudAccount::signIn()
{
    Q_ASSERT(onMainThread());
    if (!backEnd().signsIn())
        return;
    // A second signIn() replaces the first: its listener closes and its state is forgotten, so a
    // redirect from the older browser tab no longer counts.
    stopListening();
    if (!isAvailable()) {
        setSigningIn(false);
        setLastError(displayName() + QStringLiteral(" isn’t set up in this version of Kestrove yet."));
        return;
    }
    setSigningIn(true);
    setLastError(std::nullopt);

    auto attempt = std::make_unique<Attempt>();
    attempt->verifier = randomURLSafe(48);
    attempt->state = randomURLSafe(24);
    attempt->server = new QTcpServer();
    const quint16 port = backEnd().listenPort();
    if (!attempt->server->listen(QHostAddress::LocalHost, port)) {
        const bool taken = attempt->server->serverError() == QAbstractSocket::AddressInUseError;
        delete attempt->server;
        setSigningIn(false);
        setLastError(taken ? QStringLiteral("Couldn’t start the sign-in (is another copy of Kestrove signing in?)")
                           : QStringLiteral("Couldn’t start the sign-in"));
        return;
    }
    connect(attempt->server, &QTcpServer::newConnection, this, &CloudAccount::onConnection);
    attempt->deadline = platform::Clock::now().adding(signInTimeout);
    // The challenge, state and port are taken out before the attempt is moved into attempt_, which
    // leaves the local pointer null. The attempt is in place and its timer running before the
    // browser is opened, so a quick redirect finds it.
    const QString challenge = CloudAccount::challenge(attempt->verifier);
    const QString state = attempt->state;
    const quint16 bound = attempt->server->serverPort();
    attempt_ = std::move(attempt);
    timeoutTimer_.start();
    if (const auto url = authorizeURL(bound, challenge, state); url && browserHook())
        browserHook()(*url);
}

// Ends the attempt without touching isSigningIn_ or emitting any of the account's signals. That
// lets the destructor call it, and lets an accepted redirect close the listener while the sign-in
// goes on. Does nothing when no attempt is open.
void CloudAccount::stopListening()
{
    if (!attempt_)
        return;
    timeoutTimer_.stop();
    attempt_->server->close();
    // The listener is closed at once but deleted from the event loop, as this can be reached from
    // a handler of one of its connections.
    attempt_->server->deleteLater();
    // Requests already answered finish sending their page; the rest end now.
    for (const auto& request : std::as_const(attempt_->sockets))
        if (request.socket && !request.socket->property("answered").toBool())
            request.socket->abort();
    attempt_.reset();
}

void CloudAccount::fail(const QString& message)
{
    stopListening();
    setSigningIn(false);
    setLastError(message);
}

void CloudAccount::checkTimeout()
{
    if (!attempt_ || !isSigningIn_) {
        timeoutTimer_.stop();
        return;
    }
    if (platform::Clock::now() >= attempt_->deadline) {
        fail(QStringLiteral("Sign-in timed out"));
        return;
    }
    const platform::Instant now = platform::Clock::monotonic();
    // abort() can empty an entry's pointer only later, through deleteLater(), and never changes
    // the list itself, so the loop is sound; finished entries are dropped after it.
    for (const auto& request : std::as_const(attempt_->sockets))
        if (request.socket && now.since(request.opened) >= requestTimeout)
            request.socket->abort();
    forgetClosedRequests();
}

// Needs attempt_ to be set; callers check it first.
void CloudAccount::forgetClosedRequests()
{
    attempt_->sockets.removeIf(
        [](const Attempt::Request& r) { return !r.socket || r.socket->state() == QAbstractSocket::UnconnectedState; });
}

void CloudAccount::onConnection()
{
    if (!attempt_)
        return;
    // One newConnection signal can stand for several waiting connections, so the queue is emptied
    // each time.
    while (attempt_->server->hasPendingConnections()) {
        QTcpSocket* socket = attempt_->server->nextPendingConnection();
        // The account, not the listener, owns it: the answer outlives the listener.
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        forgetClosedRequests();
        // Makes room before the append, so the list never passes 16: with 16 open, the next one
        // cuts the oldest. Closed ones were dropped just before and don't count.
        while (attempt_->sockets.size() >= openRequestLimit) {
            if (const auto oldest = attempt_->sockets.takeFirst().socket)
                oldest->abort();
        }
        attempt_->sockets.append({ socket, platform::Clock::monotonic() });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    }
}

void CloudAccount::onReadable(QTcpSocket* socket)
{
    // The request's progress is kept in properties of the socket, so it is gone with it. Bytes
    // that come after the answer are read and thrown away.
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray received = socket->property("received").toByteArray();
    // Reads no more than what is left of the limit: with 16000 bytes held, at most 384 more. Once
    // the limit is reached, what came is parsed and answered even if its first line never ended.
    received += socket->read(requestLimit - received.size());
    if (!OAuthRedirect::lineComplete(received) && received.size() < requestLimit) {
        socket->setProperty("received", received);
        return;
    }
    socket->setProperty("received", QVariant());
    // Set before the page is written, because stopListening() below aborts any socket without it
    // and would cut off the page telling the user the result.
    socket->setProperty("answered", true);

    const OAuthRedirect redirect = OAuthRedirect::parse(received);
    // Only a redirect carrying this attempt's state is the sign-in; anything
    // else (a stray tab, an icon request, another program) gets the
    // cancelled page and changes nothing.
    const bool ours = attempt_ && redirect.state == attempt_->state;
    const bool accepted = ours && redirect.code.has_value();
    const QByteArray body = page(provider_, accepted);
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Closes only after the bytes already written have gone out, unlike abort(), which would drop
    // them.
    socket->disconnectFromHost();

    if (accepted) {
        // Both are copied first because stopListening() destroys the attempt that holds them. The
        // port is needed again to build the same redirect address as the authorization request
        // used.
        const quint16 port = attempt_->server->serverPort();
        const QString verifier = attempt_->verifier;
        stopListening();
        finishSignIn(*redirect.code, verifier, port);
    } else if (ours && redirect.error) {
        fail(QStringLiteral("Sign-in was cancelled"));
    }
}

QCoro::Task<> CloudAccount::finishSignIn(QString code, QString verifier, quint16 port)
{
    QMap<QString, QString> form { { QStringLiteral("code"), code },
        { QStringLiteral("grant_type"), QStringLiteral("authorization_code") },
        { QStringLiteral("code_verifier"), verifier }, { QStringLiteral("redirect_uri"), redirectURI(port) } };
    backEnd().addClient(form);
    QPointer<CloudAccount> self(this);
    // A newer sign-in started meanwhile keeps its own "signing in".
    const auto end = [self](const std::optional<QString>& error) {
        // This sign-in's own attempt was already cleared by stopListening(), so an attempt found
        // here belongs to a newer one. Callers must have checked `self` before they use this.
        if (!self->attempt_)
            self->setSigningIn(false);
        if (error)
            self->setLastError(error);
    };
    QJsonObject answer;
    try {
        answer = co_await tokenRequest(form);
    } catch (const KestroveError& e) {
        if (self)
            end(e.message());
        co_return;
    }
    if (!self)
        co_return;
    // Both tokens are required: without the refresh token the sign-in would end with the first
    // access token. Nothing is stored until both are there.
    const auto refresh = text(answer, "refresh_token");
    const auto access = text(answer, "access_token");
    if (!refresh || !access) {
        end(displayName() + QStringLiteral(" didn’t return a sign-in token"));
        co_return;
    }
    // Marks anything still waiting from before, such as a token refresh or the keychain read at
    // start, as out of date, so it can't write over the new tokens.
    ++session_;
    refreshToken_ = *refresh;
    keychainWrite(*refresh);
    accessToken_ = *access;
    accessExpires_ = platform::Clock::now().adding(lifetime(answer));
    // Taken after the increment, so it names this sign-in; a later sign-out or sign-in makes it
    // differ once the address has been looked up.
    const int session = session_;

    std::optional<QString> email;
    try {
        auto asking = backEnd().fetchEmail(*access);
        email = co_await std::move(asking);
    } catch (const std::exception&) {
        // Signed in all the same, only without an address to show.
    }
    if (!self)
        co_return;
    // Signed out while the address was looked up: nothing more to do.
    if (session != session_)
        co_return;
    setEmail(email);
    if (email)
        platform::UserDefaults::setValue(emailKey(), *email);
    else
        platform::UserDefaults::remove(emailKey());
    end(std::nullopt);
    emit changed();
    if (activateHook())
        activateHook()();
    if (onChange)
        onChange();
}

void CloudAccount::signOut()
{
    Q_ASSERT(onMainThread());
    // Fire and forget: the revocation runs on while the account goes on.
    if (accessToken_)
        backEnd().revoke(*accessToken_);
    // The tokens are cleared after the revocation has been given the access token, and before
    // setEmail() emits changed(), so that listeners already see the account as disconnected.
    ++session_;
    refreshToken_.reset();
    accessToken_.reset();
    // Far before any real date, so the expiry test in token() can't pass until a new lifetime is
    // set.
    accessExpires_ = platform::Date { -1e18 };
    setEmail(std::nullopt);
    keychainDelete();
    platform::UserDefaults::remove(emailKey());
    emit changed();
    if (onChange)
        onChange();
}

// ---- keychain

QCoro::Task<std::optional<QString>> CloudAccount::keychainRead() const
{
    // A missing or empty entry, or one that isn't valid UTF-8, reads as no token, which leaves the
    // account signed out rather than failing.
    auto reading = platform::Keychain::read(service());
    const auto data = co_await std::move(reading);
    if (!data || data->isEmpty())
        co_return std::nullopt;
    // Stateless makes a sequence cut off at the end an error instead of something kept for a next
    // call. Decoding happens as the result is turned into a QString, so hasError() has to be asked
    // after that.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString token = decoder.decode(*data);
    if (decoder.hasError())
        co_return std::nullopt;
    co_return token;
}

void CloudAccount::keychainWrite(const QString& token) const
{
    keychainDelete();
    platform::Keychain::write(service(), QStringLiteral("Kestrove – ") + displayName(), token.toUtf8());
}

void CloudAccount::keychainDelete() const
{
    platform::Keychain::remove(service());
}

// ---- the holder

CloudAccounts::CloudAccounts(QObject* parent)
    : QObject(parent)
    , google_(CloudProvider::google)
    , dropbox_(CloudProvider::dropbox)
    , test_(CloudProvider::test)
{
}

// Any provider other than the two looked for gets the test account, so there is always an account
// to return. The reference lasts as long as this holder.
CloudAccount& CloudAccounts::account(CloudProvider provider)
{
    for (CloudAccount* a : { &google_, &dropbox_ })
        if (a->provider() == provider)
            return *a;
    return test_;
}
