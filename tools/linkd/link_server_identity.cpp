// The identity-service half of LinkServer: accounts, tokens and e-mail codes.
#include "link_server.h"
#include "secrets.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <httplib.h>

namespace {

// Both lifetimes are in seconds, though the clock passed beside them to newCode() counts
// milliseconds: 3 * 24 * 3600 is 259200, three days, against one hour for a password reset.
constexpr qint64 verifyCodeLifetime = 3 * 24 * 3600;
constexpr qint64 resetCodeLifetime = 3600;
// Counted in UTF-16 units by QString::left(), so a display name of 300 units is stored as its
// first 256 rather than refused.
constexpr int maxDisplayName = 256;

// The part before " : " is the code that callers test for: action() looks for the prefix
// WEAK_PASSWORD. The 6 is plain text, so it must be kept in step with Accounts::minPasswordLength,
// the form's minlength and the page text in action().
const char* weakPassword = "WEAK_PASSWORD : Password should be at least 6 characters";
const char* tooManyAttempts
    = "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to many failed login "
      "attempts. You can immediately restore it by resetting your password or you can try again later.";

// Builds an error body and stores its HTTP code through `status`, so a handler can refuse with a
// single return. The code appears both in the body and in `status`, and the message is repeated in
// a one-entry "errors" list.
QJsonObject failure(int* status, const QString& message, int code = 400)
{
    *status = code;
    return QJsonObject { { "error",
        QJsonObject { { "code", code }, { "message", message },
            { "errors",
                QJsonArray {
                    QJsonObject { { "message", message }, { "domain", "global" }, { "reason", "invalid" } } } } } } };
}

// Fills in the response and writes nothing to a socket itself, as does sendPage(); that is why
// action() may call sendPage() with `mutex_` held.
void sendObject(httplib::Response& res, int status, const QJsonObject& body)
{
    res.status = status;
    res.set_content(
        QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json; charset=utf-8");
}

// Both texts go into the page as HTML without escaping, so callers must pass fixed text or values
// whose shape they have checked. The two-argument arg() replaces all markers in one pass, so a
// "%1" inside `title` or `bodyHtml` is not expanded again.
void sendPage(httplib::Response& res, int status, const QString& title, const QString& bodyHtml)
{
    res.status = status;
    res.set_content(QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                                   "<body><h1>%1</h1>%2</body></html>")
                        .arg(title, bodyHtml)
                        .toStdString(),
        "text/html; charset=utf-8");
}

// Passwords are checked for length only, as the hosted service does.
std::optional<QString> passwordProblem(const QString& password)
{
    if (password.size() < Accounts::minPasswordLength)
        return QString::fromUtf8(weakPassword);
    // The lower limit counts UTF-16 units, this one UTF-8 bytes. Six letters "é" count as 6 for
    // the first and 12 for the second.
    if (password.toUtf8().size() > Accounts::maxPasswordBytes)
        return QStringLiteral("PASSWORD_TOO_LONG");
    return std::nullopt;
}

// Form bodies ("a=b&c=d"), decoded; '+' is a space there.
QHash<QString, QString> parseForm(const std::string& body)
{
    QHash<QString, QString> out;
    // Splitting comes before percent-decoding, so an encoded "%26" inside a value does not end the
    // pair.
    for (const QByteArray& pair : QByteArray::fromStdString(body).split('&')) {
        // The first '=' divides the pair, so "a=b=c" gives the key "a" and the value "b=c".
        const qsizetype eq = pair.indexOf('=');
        QByteArray key = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // '+' must be replaced before percent-decoding, or an encoded plus would turn into a space
        // as well: "1%2B2+3" becomes "1+2 3".
        key.replace('+', ' ');
        value.replace('+', ' ');
        out.insert(QUrl::fromPercentEncoding(key), QUrl::fromPercentEncoding(value));
    }
    return out;
}

// A cheap check of the shape, made before any lock is taken. Whether the code exists, is still
// current and fits the request is settled later, through takeCode() and the checks after it.
bool plausibleCode(const QString& code)
{
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{16,64}$"));
    return shape.match(code).hasMatch();
}

// Integer division drops the milliseconds: 1700000000999 gives "1700000000".
QString secondsText(qint64 ms)
{
    return QString::number(ms / 1000);
}

} // namespace

// Routes one identity call. Handlers return a body and change `status` when they refuse, so it
// starts at 200 and stays there on success.
void LinkServer::identity(const std::string& operation, const httplib::Request& req, httplib::Response& res)
{
    int status = 200;
    // With no key configured the check is skipped. The 400 is written out here, as in the JSON
    // error below, because reading `status` in the same call could happen before failure() has set
    // it.
    if (!options_.apiKey.isEmpty() && QString::fromStdString(req.get_param_value("key")) != options_.apiKey)
        return sendObject(
            res, 400, failure(&status, QStringLiteral("API key not valid. Please pass a valid API key.")));
    // Token refresh sends a form body, not JSON, so it has to branch off before the parser below
    // would refuse it.
    if (operation == "token") {
        // The answer first: it sets the status, and the order in which a
        // call's arguments are evaluated is the compiler's choice.
        const QJsonObject reply = refresh(req, &status);
        return sendObject(res, status, reply);
    }

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &error);
    // Valid JSON is not enough: an array such as [] parses without error but is refused, as the
    // handlers read named fields.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return sendObject(res, 400, failure(&status, QStringLiteral("INVALID_JSON")));
    const QJsonObject body = doc.object();
    QJsonObject reply;
    // Handlers lock `mutex_` themselves, so it must not be held here. resetPassword() takes two
    // strings instead of the body because action() calls it too, with fields from a web form.
    if (operation == "accounts:signUp")
        reply = signUp(body, req, &status);
    else if (operation == "accounts:signInWithPassword")
        reply = signIn(body, &status);
    else if (operation == "accounts:update")
        reply = update(body, &status);
    else if (operation == "accounts:sendOobCode")
        reply = sendOobCode(body, req, &status);
    else if (operation == "accounts:lookup")
        reply = lookup(body, &status);
    else if (operation == "accounts:resetPassword")
        reply = resetPassword(body.value("oobCode").toString(), body.value("newPassword").toString(), &status);
    else
        reply = failure(&status, QStringLiteral("NOT_FOUND"), 404);
    sendObject(res, status, reply);
}

// Reads `accounts_`, so the caller must hold `mutex_`. The refresh token is made by the caller,
// which lets update() create it after the old ones are revoked. The lifetime goes out as text, not
// as a JSON number.
QJsonObject LinkServer::tokensFor(const QString& uid, const QString& refreshToken)
{
    const Accounts::User* user = accounts_.byUid(uid);
    return QJsonObject {
        { "idToken", accounts_.idToken(uid, nowMs()) },
        { "refreshToken", refreshToken },
        { "expiresIn", QString::number(accounts_.tokenLifetimeSeconds()) },
        { "localId", uid },
        { "email", user ? user->email : QString() },
    };
}

// Checks, hashes and stores in that order, taking the lock twice so that the hash is computed
// between the two.
QJsonObject LinkServer::signUp(const QJsonObject& body, const httplib::Request&, int* status)
{
    const QString email = Accounts::normalizeEmail(body.value("email").toString());
    const QString password = body.value("password").toString();
    if (email.isEmpty())
        return failure(status, QStringLiteral("MISSING_EMAIL"));
    if (!Accounts::plausibleEmail(email) || !Accounts::ownsInboxKey(email))
        return failure(status, QStringLiteral("INVALID_EMAIL"));
    // toString() turns a missing or non-string password into an empty one; testing the type first
    // gives it its own answer instead of WEAK_PASSWORD.
    if (!body.value("password").isString())
        return failure(status, QStringLiteral("MISSING_PASSWORD"));
    if (auto problem = passwordProblem(password))
        return failure(status, *problem);
    {
        // An early look that spares the cost of a hash when the address is taken. The block ends
        // the lock before the hashing starts.
        std::lock_guard lock(mutex_);
        if (accounts_.byEmail(email))
            return failure(status, QStringLiteral("EMAIL_EXISTS"));
    }
    // Hashing is slow on purpose; do it outside the lock.
    const QByteArray salt = Secrets::random(16);
    const QByteArray hash = Secrets::pbkdf2(password, salt, options_.passwordIterations);

    std::lock_guard lock(mutex_);
    // Checked again because two sign-ups for one address can both pass the first look while
    // neither is stored. From here to the return the lock is held, so the answer stays true when
    // the user is added.
    if (accounts_.byEmail(email))
        return failure(status, QStringLiteral("EMAIL_EXISTS"));
    // The round count is stored with the hash, since signIn() needs the user's own count after the
    // configured one has changed.
    const QString uid = accounts_.addUser(email, salt, hash, options_.passwordIterations, nowMs());
    const QString name = body.value("displayName").toString().left(maxDisplayName);
    // The result is used without a null check because the user was added just above under the same
    // lock.
    accounts_.byUidMutable(uid)->displayName = name;
    // The refresh token is created before the save, so the account and its first session are saved
    // together.
    QJsonObject reply = tokensFor(uid, accounts_.newRefreshToken(uid, nowMs()));
    if (!saveLocked())
        return failure(status, QStringLiteral("INTERNAL_ERROR"), 500);
    reply.insert("kind", "identitytoolkit#SignupNewUserResponse");
    return reply;
}

// Works in three steps: copy the user under the lock, check the password without it, then lock
// again to record the outcome. Other requests can therefore go on during the slow hash.
QJsonObject LinkServer::signIn(const QJsonObject& body, int* status)
{
    const QString email = Accounts::normalizeEmail(body.value("email").toString());
    const QString password = body.value("password").toString();
    if (email.isEmpty() || !Accounts::plausibleEmail(email))
        return failure(status, QStringLiteral("INVALID_EMAIL"));
    if (!body.value("password").isString() || password.isEmpty())
        return failure(status, QStringLiteral("MISSING_PASSWORD"));

    // A copy, not a pointer: once the lock is released another request may change the accounts.
    std::optional<Accounts::User> user;
    {
        std::lock_guard lock(mutex_);
        // Asked before the hash, so a locked-out address is turned away without that cost, even if
        // the password is right.
        if (accounts_.lockedOut(email, nowMs()))
            return failure(status, QString::fromUtf8(tooManyAttempts));
        if (const Accounts::User* u = accounts_.byEmail(email))
            user = *u;
    }
    // An unknown address costs the same time as a wrong password and gets the
    // same answer, so the service does not tell which addresses have accounts.
    const bool matches = user
        ? Accounts::passwordMatches(password, user->salt, user->hash, user->iterations)
        : (Accounts::passwordMatches(password, QByteArray(16, 'x'), QByteArray(), options_.passwordIterations), false);

    std::lock_guard lock(mutex_);
    // The order of the tests matters. For an unknown address `matches` is false, so the empty
    // `user` is never dereferenced. The second test catches an account that went away while the
    // password was being checked.
    if (!matches || !accounts_.byUid(user->uid)) {
        // Counted by address rather than by user, so failures for an address without an account
        // are noted too.
        accounts_.noteFailedSignIn(email, nowMs());
        return failure(status, QStringLiteral("INVALID_LOGIN_CREDENTIALS"));
    }
    // Reached only with the right password; a wrong one for a disabled account gets
    // INVALID_LOGIN_CREDENTIALS like any other.
    if (user->disabled)
        return failure(status, QStringLiteral("USER_DISABLED"));
    accounts_.noteSignIn(email);
    // Fetched afresh because `user` is a copy and changes to it would be lost. It cannot be null:
    // the uid was found above and the lock has been held since.
    Accounts::User* stored = accounts_.byUidMutable(user->uid);
    stored->lastLoginMs = nowMs();
    QJsonObject reply = tokensFor(user->uid, accounts_.newRefreshToken(user->uid, nowMs()));
    if (!saveLocked())
        return failure(status, QStringLiteral("INTERNAL_ERROR"), 500);
    reply.insert("kind", "identitytoolkit#VerifyPasswordResponse");
    reply.insert("displayName", stored->displayName);
    reply.insert("registered", true);
    return reply;
}

// Changes the display name, the password or both for the owner of the ID token. Fields that are
// absent leave the account as it is.
QJsonObject LinkServer::update(const QJsonObject& body, int* status)
{
    const QString password = body.value("password").toString();
    // Presence decides, not type: a password sent as a number or null reads as an empty string and
    // goes through the length check instead of being ignored.
    const bool newPassword = body.contains("password");
    if (newPassword) {
        if (auto problem = passwordProblem(password))
            return failure(status, *problem);
    }
    if (body.contains("email"))
        return failure(status, QStringLiteral("OPERATION_NOT_ALLOWED"));
    QByteArray salt, hash;
    // Done before the lock is taken, since the hash is slow and would hold up every request that
    // needs `mutex_`.
    if (newPassword) {
        salt = Secrets::random(16);
        hash = Secrets::pbkdf2(password, salt, options_.passwordIterations);
    }

    std::lock_guard lock(mutex_);
    Accounts::TokenProblem problem;
    const Accounts::User* found = accounts_.verify(body.value("idToken").toString(), nowMs(), &problem);
    if (!found)
        return failure(status, QStringLiteral("INVALID_ID_TOKEN"));
    // verify() returns a const user, so the writable one is looked up by uid under the same lock.
    Accounts::User* user = accounts_.byUidMutable(found->uid);
    if (body.value("displayName").isString())
        user->displayName = body.value("displayName").toString().left(maxDisplayName);
    // Runs after the new name is set, so a request that both sets and deletes the name ends with
    // an empty one.
    if (body.value("deleteAttribute").toArray().contains(QJsonValue(QStringLiteral("DISPLAY_NAME"))))
        user->displayName.clear();
    // Built after the name changes, so it reports the new name. Token fields are added below when
    // the password changes and the caller asks for them.
    QJsonObject reply { { "kind", "identitytoolkit#SetAccountInfoResponse" }, { "localId", user->uid },
        { "email", user->email }, { "displayName", user->displayName }, { "emailVerified", user->emailVerified } };
    if (newPassword) {
        user->salt = salt;
        user->hash = hash;
        user->iterations = options_.passwordIterations;
        user->passwordUpdatedMs = nowMs();
        // A new password ends every other session, as the hosted service does.
        const QString uid = user->uid;
        // Revocation must come before newRefreshToken() below; the other way round, the session
        // just handed to the caller would be ended with the rest.
        accounts_.revokeAll(uid, nowMs());
        // Without this flag the password still changes, but the reply carries no new tokens.
        if (body.value("returnSecureToken").toBool()) {
            const QJsonObject tokens = tokensFor(uid, accounts_.newRefreshToken(uid, nowMs()));
            // insert() replaces keys that are already there, so "localId" and "email" are
            // overwritten with the same user's values and the token fields are added.
            for (auto it = tokens.begin(); it != tokens.end(); ++it)
                reply.insert(it.key(), it.value());
        }
    }
    if (!saveLocked())
        return failure(status, QStringLiteral("INTERNAL_ERROR"), 500);
    return reply;
}

// Creates a one-time code, saves it, then mails a link that leads to action(). A verification
// needs the user's ID token; a reset needs just an address, as its user cannot sign in.
QJsonObject LinkServer::sendOobCode(const QJsonObject& body, const httplib::Request& req, int* status)
{
    const QString type = body.value("requestType").toString();
    if (type.isEmpty())
        return failure(status, QStringLiteral("MISSING_REQ_TYPE"));
    // Worked out before locking: linkBase() uses the options, the port and the request, none of
    // which `mutex_` guards.
    const QString base = linkBase(req);
    std::lock_guard lock(mutex_);
    if (type == QLatin1String("VERIFY_EMAIL")) {
        Accounts::TokenProblem problem;
        const Accounts::User* user = accounts_.verify(body.value("idToken").toString(), nowMs(), &problem);
        if (!user)
            return failure(status, QStringLiteral("INVALID_ID_TOKEN"));
        // The code is tied to the address as it is now. action() compares the two when the link is
        // opened, so a code for an earlier address does not confirm a later one.
        const QString code = accounts_.newCode(user->uid, type, user->email, nowMs(), verifyCodeLifetime);
        // Saved before mailing, so a link is not sent out for a code that failed to reach the data
        // file.
        if (!saveLocked())
            return failure(status, QStringLiteral("INTERNAL_ERROR"), 500);
        mail(user->email, type, base + QStringLiteral("/__/auth/action?mode=verifyEmail&oobCode=") + code);
        return QJsonObject { { "kind", "identitytoolkit#GetOobConfirmationCodeResponse" }, { "email", user->email } };
    }
    if (type == QLatin1String("PASSWORD_RESET")) {
        const QString email = Accounts::normalizeEmail(body.value("email").toString());
        if (email.isEmpty())
            return failure(status, QStringLiteral("MISSING_EMAIL"));
        if (!Accounts::plausibleEmail(email))
            return failure(status, QStringLiteral("INVALID_EMAIL"));
        // Answered alike whether or not the address has an account.
        if (const Accounts::User* user = accounts_.byEmail(email)) {
            const QString code = accounts_.newCode(user->uid, type, user->email, nowMs(), resetCodeLifetime);
            if (!saveLocked())
                return failure(status, QStringLiteral("INTERNAL_ERROR"), 500);
            mail(user->email, type, base + QStringLiteral("/__/auth/action?mode=resetPassword&oobCode=") + code);
        }
        // Returns the normalized address from the request, not one read from an account, so the
        // body is the same in both cases.
        return QJsonObject { { "kind", "identitytoolkit#GetOobConfirmationCodeResponse" }, { "email", email } };
    }
    return failure(status, QStringLiteral("INVALID_REQ_TYPE"));
}

// The lock is held until the reply is built because `user` points into `accounts_`.
QJsonObject LinkServer::lookup(const QJsonObject& body, int* status)
{
    std::lock_guard lock(mutex_);
    Accounts::TokenProblem problem;
    const Accounts::User* user = accounts_.verify(body.value("idToken").toString(), nowMs(), &problem);
    if (!user)
        return failure(status, QStringLiteral("INVALID_ID_TOKEN"));
    // Times go out in three forms: a number in milliseconds for "passwordUpdatedAt", text in
    // seconds for "validSince", and text in milliseconds for the last two. Clients must not treat
    // them alike.
    QJsonObject u { { "localId", user->uid }, { "email", user->email }, { "emailVerified", user->emailVerified },
        { "passwordUpdatedAt", double(user->passwordUpdatedMs) }, { "validSince", secondsText(user->validSinceMs) },
        { "createdAt", QString::number(user->createdMs) }, { "lastLoginAt", QString::number(user->lastLoginMs) } };
    // The name is left out when empty and "disabled" when false, so a client has to take a missing
    // field as that value.
    if (!user->displayName.isEmpty())
        u.insert("displayName", user->displayName);
    if (user->disabled)
        u.insert("disabled", true);
    return QJsonObject { { "kind", "identitytoolkit#GetAccountInfoResponse" }, { "users", QJsonArray { u } } };
}

// Serves both the JSON call and the web form, and locks `mutex_` itself, so the caller must not
// hold it.
QJsonObject LinkServer::resetPassword(const QString& code, const QString& newPassword, int* status)
{
    // Comes before takeCode(), so a password that is too short or too long does not use up the
    // code and the user can try again with the same link.
    if (auto problem = passwordProblem(newPassword))
        return failure(status, *problem);
    const QByteArray salt = Secrets::random(16);
    const QByteArray hash = Secrets::pbkdf2(newPassword, salt, options_.passwordIterations);
    std::lock_guard lock(mutex_);
    const auto taken = accounts_.takeCode(code, nowMs());
    Accounts::User* user = taken ? accounts_.byUidMutable(taken->uid) : nullptr;
    // A code made for VERIFY_EMAIL cannot change a password, and one made for an address the
    // account no longer has is refused. All these cases get the same answer.
    if (!taken || taken->requestType != QLatin1String("PASSWORD_RESET") || !user || user->email != taken->email)
        return failure(status, QStringLiteral("INVALID_OOB_CODE"));
    user->salt = salt;
    user->hash = hash;
    user->iterations = options_.passwordIterations;
    user->passwordUpdatedMs = nowMs();
    // The link reached the mailbox, which proves the address.
    user->emailVerified = true;
    const QString email = user->email;
    // Ends the existing sessions, as update() does, but hands out no new tokens: the user signs in
    // with the new password.
    accounts_.revokeAll(user->uid, nowMs());
    // The same call as after a good sign-in; the lockout message tells users that a reset restores
    // access.
    accounts_.noteSignIn(email);
    if (!saveLocked())
        return failure(status, QStringLiteral("INTERNAL_ERROR"), 500);
    return QJsonObject { { "kind", "identitytoolkit#ResetPasswordResponse" }, { "email", email },
        { "requestType", "PASSWORD_RESET" } };
}

// Trades a refresh token for a new ID token. Its input is a form and its reply uses names with
// underscores, unlike tokensFor().
QJsonObject LinkServer::refresh(const httplib::Request& req, int* status)
{
    const auto form = parseForm(req.body);
    if (form.value(QStringLiteral("grant_type")) != QLatin1String("refresh_token"))
        return failure(status, QStringLiteral("INVALID_GRANT_TYPE"));
    const QString token = form.value(QStringLiteral("refresh_token"));
    if (token.isEmpty())
        return failure(status, QStringLiteral("MISSING_REFRESH_TOKEN"));
    std::lock_guard lock(mutex_);
    const auto uid = accounts_.redeemRefresh(token);
    if (!uid)
        return failure(status, QStringLiteral("INVALID_REFRESH_TOKEN"));
    const Accounts::User* user = accounts_.byUid(*uid);
    if (user->disabled)
        return failure(status, QStringLiteral("USER_DISABLED"));
    const QString idToken = accounts_.idToken(*uid, nowMs());
    const QString lifetime = QString::number(accounts_.tokenLifetimeSeconds());
    // The refresh token comes back unchanged, so the client goes on using the one it has. The ID
    // token is sent under two names, "access_token" and "id_token".
    return QJsonObject { { "access_token", idToken }, { "expires_in", lifetime }, { "token_type", "Bearer" },
        { "refresh_token", token }, { "id_token", idToken }, { "user_id", *uid }, { "project_id", "kestrove-linkd" } };
}

// Serves the pages behind mailed links. Opening a verification link confirms the address at once,
// while a reset takes two requests: the first shows a form, and the POST from that form changes
// the password.
void LinkServer::action(const httplib::Request& req, httplib::Response& res)
{
    const bool post = req.method == "POST";
    const auto form = post ? parseForm(req.body) : QHash<QString, QString>();
    // Reads a field from the form body of a POST and from the query parameters otherwise, so the
    // code below need not care where it came from.
    auto field = [&](const char* name) {
        return post ? form.value(QString::fromLatin1(name)) : QString::fromStdString(req.get_param_value(name));
    };
    const QString mode = field("mode");
    const QString code = field("oobCode");
    const QString expired = QStringLiteral("<p>This link has expired or has already been used.</p>");
    if (!plausibleCode(code))
        return sendPage(res, 400, QStringLiteral("Link not valid"), expired);

    // A POST with this mode matches no branch and ends at the last line with a 400.
    if (mode == QLatin1String("verifyEmail") && !post) {
        // The lock lasts for this branch only. The reset branch must run without it, because
        // resetPassword() locks the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        const auto taken = accounts_.takeCode(code, nowMs());
        Accounts::User* user = taken ? accounts_.byUidMutable(taken->uid) : nullptr;
        if (!taken || taken->requestType != QLatin1String("VERIFY_EMAIL") || !user || user->email != taken->email)
            return sendPage(res, 400, QStringLiteral("Link not valid"), expired);
        user->emailVerified = true;
        if (!saveLocked())
            return sendPage(res, 500, QStringLiteral("Not saved"), QStringLiteral("<p>Please try again.</p>"));
        return sendPage(res, 200, QStringLiteral("Email confirmed"),
            QStringLiteral("<p>Your email address has been confirmed. You can go back to Kestrove.</p>"));
    }
    // Shows the form without calling takeCode(), so opening or reloading the link does not spend
    // the code; it travels on in a hidden field.
    if (mode == QLatin1String("resetPassword") && !post) {
        // The code's shape was checked above, so it can stand in the page.
        return sendPage(res, 200, QStringLiteral("Choose a new password"),
            QStringLiteral("<form method=\"post\" action=\"/__/auth/action\">"
                           "<input type=\"hidden\" name=\"mode\" value=\"resetPassword\">"
                           "<input type=\"hidden\" name=\"oobCode\" value=\"%1\">"
                           "<input type=\"password\" name=\"newPassword\" minlength=\"6\" autofocus>"
                           "<button type=\"submit\">Save</button></form>")
                .arg(code));
    }
    if (mode == QLatin1String("resetPassword") && post) {
        int status = 200;
        const QJsonObject reply = resetPassword(code, field("newPassword"), &status);
        if (status == 200)
            return sendPage(res, 200, QStringLiteral("Password changed"),
                QStringLiteral("<p>You can now sign in with your new password.</p>"));
        // Digs the text out of the object failure() built. It is compared by prefix because the
        // weak-password message has an explanation after its code.
        const QString message = reply.value("error").toObject().value("message").toString();
        return sendPage(res, 400, QStringLiteral("Password not changed"),
            message.startsWith(QLatin1String("WEAK_PASSWORD"))
                ? QStringLiteral("<p>Choose a password of at least 6 characters.</p>")
                : expired);
    }
    sendPage(res, 400, QStringLiteral("Link not valid"), expired);
}

// Picks the start of a mailed link: the configured public URL if there is one, otherwise an http
// address built from the listening or connected socket.
QString LinkServer::linkBase(const httplib::Request& req) const
{
    if (!options_.publicUrl.isEmpty())
        return options_.publicUrl;
    // Never the Host header: whoever asks for a reset names it, and the mail
    // would carry a live code to their server. The address we listen on, or
    // for a wildcard the one this connection reached.
    QString host = options_.bind;
    int port = port_;
    // Matches the IPv4 and IPv6 "any" addresses, including IPv6 ones written out as groups of
    // zeros. Such an address can be listened on but is of no use in a link.
    static const QRegularExpression wildcard(QStringLiteral("^(0\\.0\\.0\\.0|::|\\[::\\]|0*:(0*:)*0*)$"));
    if (host.isEmpty() || wildcard.match(host).hasMatch()) {
        host = QString::fromStdString(req.local_addr);
        // An IPv4 client on an IPv6 socket shows up in mapped form; cutting the 7 characters of
        // "::ffff:" leaves the plain dotted address. The test for a dot leaves other notations
        // alone.
        if (host.startsWith(QLatin1String("::ffff:")) && host.contains(u'.'))
            host = host.mid(7);
        // Host and port are taken from the same connection, so the pair is one that the client has
        // just reached.
        port = req.local_port;
    }
    // An IPv6 host needs brackets in a URL, or its colons could not be told from the one before
    // the port.
    if (host.contains(u':'))
        host = u'[' + host + u']';
    return QStringLiteral("http://%1:%2").arg(host).arg(port);
}

// sendOobCode() calls this with `mutex_` held, so lines from two requests do not mix. A failure to
// open the log goes to stderr and is not reported to the caller, which still answers as usual.
void LinkServer::mail(const QString& to, const QString& requestType, const QString& link)
{
    // The mail log stands in for sending mail; it holds live links, so only
    // the owner may read it (the process runs with umask 077).
    QFile file(options_.mailFile);
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly)) {
        std::fprintf(stderr, "[linkd] cannot write the mail log %s\n", qPrintable(options_.mailFile));
        return;
    }
    // Set on each call, so a log that already existed with wider permissions is narrowed before
    // the link is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QJsonObject line { { "at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate) }, { "to", to },
        { "requestType", requestType }, { "link", link } };
    // Compact JSON has no line breaks, as those inside strings are escaped, so each mail takes
    // exactly one line of the log.
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}
