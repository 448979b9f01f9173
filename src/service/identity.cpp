// The wire of the identity service: Account::call, the token refresh and
// Account::friendly.
#include "identity.h"

#include "account.h"
#include "cloud.h"
#include "platform/config.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <memory>

namespace {

const char* defaultIdentity = "https://identitytoolkit.googleapis.com";
const char* defaultToken = "https://securetoken.googleapis.com";
constexpr int requestTimeoutMs = 60000;

// Lets post() hand the reply over as an owned pointer; the caller can read status and body until
// its own copy goes out of scope, and the deletion then waits for the event loop.
struct LaterDeleter {
    void operator()(QObject* o) const { o->deleteLater(); }
};

// Takes off all slashes at the end, "a//" giving "a", because callers append paths that begin with
// "/v1/".
QString withoutTrailingSlash(QString s)
{
    while (s.endsWith(u'/'))
        s.chop(1);
    return s;
}

// POSTs a body and hands back the reply, finished. No answer at all is a
// NetworkError; any HTTP answer is left to the caller.
QCoro::Task<std::unique_ptr<QNetworkReply, LaterDeleter>> post(QUrl url, QByteArray contentType, QByteArray body)
{
    QNetworkRequest req(url);
    req.setTransferTimeout(requestTimeoutMs);
    req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(Cloud::network().post(req, body));
    co_await qCoro(reply.get()).waitForFinished();
    // A refusal such as status 400 also sets error(), but it has a status and is returned, since
    // its body holds the code that Account::call reads.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
        && reply->error() != QNetworkReply::NoError)
        throw Cloud::NetworkError::from(*reply);
    co_return reply;
}

// The address must not have a query yet, as the key is appended with "?". It is encoded so that a
// "&" in it cannot start another parameter.
QUrl withKey(const QString& address)
{
    return QUrl(address + QStringLiteral("?key=") + QString::fromLatin1(QUrl::toPercentEncoding(Identity::apiKey())));
}

// Text that is not JSON, or is JSON but not an object, gives an empty object, so callers can look
// up fields without checking first.
QJsonObject objectOrEmpty(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

namespace Identity {

QString identityAddress()
{
    return withoutTrailingSlash(
        platform::Config::current()->identityUrl.value_or(QString::fromLatin1(defaultIdentity)));
}

QString tokenAddress()
{
    return withoutTrailingSlash(platform::Config::current()->tokenUrl.value_or(QString::fromLatin1(defaultToken)));
}

QString apiKey()
{
    // No key is built in: a build for the hosted service sets one.
    return platform::Config::current()->apiKey.value_or(QString());
}

// The HTTP status is not looked at: a refusal comes back as whatever object the server sent, and
// the caller has to tell by its fields. Only a request without any answer throws.
QCoro::Task<QJsonObject> refresh(QString refreshToken)
{
    // The token is percent-encoded: a form body must not let a "&" or "+" in
    // it change the request.
    const QByteArray body = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(refreshToken);
    const auto reply = co_await post(
        withKey(tokenAddress() + QStringLiteral("/v1/token")), "application/x-www-form-urlencoded", body);
    co_return objectOrEmpty(reply->readAll());
}

} // namespace Identity

// Gives the answer's object for a status from 200 to 299, else throws the server's own code. A 400
// with {"error": {"message": "EMAIL_EXISTS"}} throws AccountError with "EMAIL_EXISTS", one of the
// codes friendly() knows.
QCoro::Task<QJsonObject> Account::call(QString path, QJsonObject body)
{
    const auto reply = co_await post(withKey(Identity::identityAddress() + QStringLiteral("/v1/") + path),
        "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact));
    const QJsonObject object = objectOrEmpty(reply->readAll());
    // A missing status converts to 0 and so takes the error path.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status <= 299)
        co_return object;
    const QJsonValue error = object.value("error");
    // Both levels are checked because an error body may be empty or of another shape; anything
    // without a text message ends as "UNKNOWN".
    const QJsonValue message = error.isObject() ? error.toObject().value("message") : QJsonValue();
    throw AccountError(message.isString() ? message.toString() : QStringLiteral("UNKNOWN"));
}

QString Account::friendly(const std::exception& error)
{
    QString raw;
    if (const auto* e = dynamic_cast<const KestroveError*>(&error))
        raw = e->message();
    else
        raw = QString::fromUtf8(error.what());
    // The server may add details after the code, so only the first word is compared:
    // "WEAK_PASSWORD : too short" gives "WEAK_PASSWORD".
    const QString code = raw.section(u' ', 0, 0);
    const QString weak = QStringLiteral("Choose a password of at least 6 characters.");

    if (code == QLatin1String("EMAIL_EXISTS"))
        return QStringLiteral("That email already has an account (Mivora or Kestrove) — choose Sign In instead.");
    if (code == QLatin1String("INVALID_EMAIL"))
        return QStringLiteral("That email address doesn’t look right.");
    // With the colon written directly after the code, the first word includes it, hence the second
    // spelling.
    if (code == QLatin1String("WEAK_PASSWORD") || code == QLatin1String("WEAK_PASSWORD:"))
        return weak;
    // The three codes share one text, so the user is not told whether the email or the password
    // was wrong.
    if (code == QLatin1String("INVALID_LOGIN_CREDENTIALS") || code == QLatin1String("INVALID_PASSWORD")
        || code == QLatin1String("EMAIL_NOT_FOUND"))
        return QStringLiteral("Email or password isn’t right. (Passwords are case-sensitive — if it still fails, use "
                              "Forgot password and set a new one.)");
    if (code == QLatin1String("TOO_MANY_ATTEMPTS_TRY_LATER"))
        return QStringLiteral("Too many tries — wait a few minutes and try again.");
    if (code == QLatin1String("USER_DISABLED"))
        return QStringLiteral("This account has been turned off.");
    if (code == QLatin1String("OPERATION_NOT_ALLOWED"))
        return QStringLiteral("Email sign-in isn’t switched on in Firebase yet.");
    // Catches what the first word misses, such as "WEAK_PASSWORD:short", where no space ends the
    // code.
    if (raw.startsWith(QLatin1String("WEAK_PASSWORD")))
        return weak;
    // Network errors carry whole sentences, which match none of the codes above. All of them, an
    // invalid address included, are shown as this one text.
    if (dynamic_cast<const Cloud::NetworkError*>(&error))
        return QStringLiteral("Can’t reach the internet.");
    // The raw text reaches the user here, so a code without a case above appears as the server
    // wrote it.
    return QStringLiteral("Sign-in problem: ") + raw;
}
