/*
 * Keeps the identity records in memory, and issues and checks the tokens that refer to them. ID
 * tokens carry their own claims, signed with secret_, so none are stored; verify checks the
 * signature first and then the user's current record. Refresh tokens and one-time codes are random
 * strings filed under Secrets::storageKey, and a lookup has to derive the same key again. The
 * current time comes from the caller in milliseconds, while lifetimes are in seconds. toJson and
 * load carry the secret, users, refresh tokens and codes, but not the failure counts or the token
 * lifetime.
 */
#include "accounts.h"

#include "secrets.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Ten failures inside one ten-minute window lock an address for five minutes.
constexpr int maxFailures = 10;
constexpr qint64 failureWindowMs = 10 * 60 * 1000;
constexpr qint64 lockoutMs = 5 * 60 * 1000;

QString bytes64(const QByteArray& b)
{
    return QString::fromLatin1(b.toBase64());
}

// None means not a string or malformed base64. An empty string is valid and gives an empty array,
// so callers that need content must check the size.
std::optional<QByteArray> from64(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    auto r = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r)
        return std::nullopt;
    return r.decoded;
}

} // namespace

// Times are written as doubles, which hold whole numbers exactly up to 2^53, so the casts back in
// fromJson lose nothing.
QJsonObject Accounts::User::toJson() const
{
    return QJsonObject {
        { "uid", uid },
        { "email", email },
        { "displayName", displayName },
        { "salt", bytes64(salt) },
        { "hash", bytes64(hash) },
        { "iterations", iterations },
        { "emailVerified", emailVerified },
        { "disabled", disabled },
        { "createdMs", double(createdMs) },
        { "lastLoginMs", double(lastLoginMs) },
        { "passwordUpdatedMs", double(passwordUpdatedMs) },
        { "validSinceMs", double(validSinceMs) },
    };
}

// The uid, email, salt, hash and iterations must be present with the right type. The other fields
// fall back to empty, false or 0 when missing.
std::optional<Accounts::User> Accounts::User::fromJson(const QJsonObject& o)
{
    User u;
    auto salt = from64(o.value("salt"));
    auto hash = from64(o.value("hash"));
    if (!o.value("uid").isString() || !o.value("email").isString() || !salt || !hash
        || !o.value("iterations").isDouble())
        return std::nullopt;
    u.uid = o.value("uid").toString();
    u.email = o.value("email").toString();
    u.displayName = o.value("displayName").toString();
    u.salt = *salt;
    u.hash = *hash;
    u.iterations = o.value("iterations").toInt();
    u.emailVerified = o.value("emailVerified").toBool();
    u.disabled = o.value("disabled").toBool();
    u.createdMs = qint64(o.value("createdMs").toDouble());
    u.lastLoginMs = qint64(o.value("lastLoginMs").toDouble());
    u.passwordUpdatedMs = qint64(o.value("passwordUpdatedMs").toDouble());
    u.validSinceMs = qint64(o.value("validSinceMs").toDouble());
    // toInt() gives 0 for a fraction such as 1.5 or a number beyond int, so those are refused here
    // too.
    if (u.uid.isEmpty() || u.iterations <= 0)
        return std::nullopt;
    return u;
}

// Without a secret, 32 random bytes are drawn. ID tokens signed with them stop verifying in the
// next process unless the secret is saved by toJson and restored by load.
Accounts::Accounts(QByteArray secret, qint64 tokenLifetimeSeconds)
    : secret_(secret.isEmpty() ? Secrets::random(32) : std::move(secret))
    , tokenLifetime_(tokenLifetimeSeconds)
{
}

QString Accounts::normalizeEmail(const QString& email)
{
    return email.trimmed().toLower();
}

// A rough shape check: one "@", neither first nor last, and no dot at either end of the domain or
// doubled in it. "ann@host" passes, "ann@.com" does not. Surrounding spaces fail, so trim first. A
// comma passes here and is left to ownsInboxKey.
bool Accounts::plausibleEmail(const QString& email)
{
    if (email.size() > 254)
        return false;
    const qsizetype at = email.indexOf(u'@');
    if (at <= 0 || at != email.lastIndexOf(u'@') || at == email.size() - 1)
        return false;
    for (QChar c : email)
        if (c.isSpace() || c.unicode() < 0x20 || c == u'/' || c == u'\\')
            return false;
    const QString domain = email.mid(at + 1);
    return !domain.startsWith(u'.') && !domain.endsWith(u'.') && !domain.contains(QLatin1String(".."));
}

QString Accounts::inboxKey(const QString& email)
{
    return email.trimmed().toLower().replace(u'.', u',');
}

bool Accounts::ownsInboxKey(const QString& email)
{
    return !email.contains(u',');
}

// The result points into users_, so do not hold it across addUser or load, which can move or
// replace the entries.
const Accounts::User* Accounts::byEmail(const QString& email) const
{
    auto it = uidByEmail_.find(normalizeEmail(email));
    return it == uidByEmail_.end() ? nullptr : byUid(*it);
}

const Accounts::User* Accounts::byUid(const QString& uid) const
{
    auto it = users_.find(uid);
    return it == users_.end() ? nullptr : &*it;
}

// Do not change `uid` or `email` through this pointer: the hash keys and uidByEmail_ would not
// follow.
Accounts::User* Accounts::byUidMutable(const QString& uid)
{
    auto it = users_.find(uid);
    return it == users_.end() ? nullptr : &*it;
}

// The caller must first make sure the address is free. A second user with the same address would
// take over its uidByEmail_ entry, leaving the first reachable by uid only.
QString Accounts::addUser(
    const QString& email, const QByteArray& salt, const QByteArray& hash, int iterations, qint64 nowMs)
{
    User u;
    do
        u.uid = Secrets::randomToken(21);
    while (users_.contains(u.uid));
    u.email = normalizeEmail(email);
    u.salt = salt;
    u.hash = hash;
    u.iterations = iterations;
    u.createdMs = nowMs;
    u.passwordUpdatedMs = nowMs;
    u.validSinceMs = 0;
    uidByEmail_.insert(u.email, u.uid);
    users_.insert(u.uid, u);
    return u.uid;
}

// Uses the iteration count stored with the user, so records made with different counts keep
// working. It touches no member, which lets the slow hashing run outside the server's lock.
bool Accounts::passwordMatches(const QString& password, const QByteArray& salt, const QByteArray& hash, int iterations)
{
    return Secrets::equal(Secrets::pbkdf2(password, salt, iterations), hash);
}

// The form is "kl1.claims.mac", where the mac covers the prefix and the claims. With a lifetime of
// 3600, `exp` is `iat` plus 3,600,000 ms.
QString Accounts::idToken(const QString& uid, qint64 nowMs) const
{
    const QJsonObject claims { { "uid", uid }, { "iat", double(nowMs) },
        { "exp", double(nowMs + tokenLifetime_ * 1000) } };
    const QString head
        = QStringLiteral("kl1.") + Secrets::base64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return head + u'.' + Secrets::base64url(Secrets::hmacSha256(secret_, head.toUtf8()));
}

const Accounts::User* Accounts::verify(const QString& token, qint64 nowMs, TokenProblem* problem) const
{
    *problem = TokenProblem::invalid;
    const QStringList parts = token.split(u'.');
    if (parts.size() != 3 || parts[0] != QLatin1String("kl1"))
        return nullptr;
    bool ok = false;
    const QByteArray mac = Secrets::fromBase64url(parts[2], &ok);
    // The mac is computed over the text as received, before the claims are decoded, so no claim is
    // read from a token this service did not sign.
    if (!ok || !Secrets::equal(mac, Secrets::hmacSha256(secret_, (parts[0] + u'.' + parts[1]).toUtf8())))
        return nullptr;
    const QByteArray payload = Secrets::fromBase64url(parts[1], &ok);
    const QJsonObject claims = QJsonDocument::fromJson(payload).object();
    const User* user = byUid(claims.value("uid").toString());
    if (!ok || !user)
        return nullptr;
    // A token is already expired at the exact `exp` instant. This test comes before revocation, so
    // a token that is both reports expired.
    if (nowMs >= qint64(claims.value("exp").toDouble())) {
        *problem = TokenProblem::expired;
        return nullptr;
    }
    // With validSinceMs at 5000, a token issued at 4999 is refused and one issued at 5000 passes,
    // so a new token made in the same millisecond as revokeAll works. A disabled user is also
    // reported as revoked.
    if (qint64(claims.value("iat").toDouble()) < user->validSinceMs || user->disabled) {
        *problem = TokenProblem::revoked;
        return nullptr;
    }
    *problem = TokenProblem::none;
    return user;
}

QString Accounts::newRefreshToken(const QString& uid, qint64 nowMs)
{
    const QString token = Secrets::randomToken(32);
    refresh_.insert(Secrets::storageKey(token), Grant { uid, nowMs });
    return token;
}

// Redeeming does not use the token up: the same one works again until revokeAll drops it.
std::optional<QString> Accounts::redeemRefresh(const QString& refreshToken) const
{
    auto it = refresh_.find(Secrets::storageKey(refreshToken));
    if (it == refresh_.end() || !users_.contains(it->uid))
        return std::nullopt;
    return it->uid;
}

void Accounts::revokeAll(const QString& uid, qint64 nowMs)
{
    if (User* u = byUidMutable(uid))
        u->validSinceMs = nowMs;
    // Grants are keyed by token, not by user, so the whole table is scanned. erase returns the
    // next entry, which keeps the iterator valid.
    for (auto it = refresh_.begin(); it != refresh_.end();)
        it = it->uid == uid ? refresh_.erase(it) : std::next(it);
}

QString Accounts::newCode(
    const QString& uid, const QString& requestType, const QString& email, qint64 nowMs, qint64 lifetimeSeconds)
{
    // takeCode removes only the code it is asked for, so codes nobody redeems are cleared out
    // here. Unexpired codes of the same user stay valid.
    for (auto it = codes_.begin(); it != codes_.end();)
        it = it->expiresMs <= nowMs ? codes_.erase(it) : std::next(it);
    const QString code = Secrets::randomToken(24);
    codes_.insert(Secrets::storageKey(code), Code { uid, requestType, email, nowMs + lifetimeSeconds * 1000 });
    return code;
}

std::optional<Accounts::Code> Accounts::takeCode(const QString& code, qint64 nowMs)
{
    auto it = codes_.find(Secrets::storageKey(code));
    if (it == codes_.end())
        return std::nullopt;
    // Copied before the erase invalidates the iterator. Erasing comes before the expiry test, so a
    // code is gone after its first use whether or not it was still good.
    Code c = *it;
    codes_.erase(it);
    if (c.expiresMs <= nowMs)
        return std::nullopt;
    return c;
}

bool Accounts::lockedOut(const QString& email, qint64 nowMs) const
{
    auto it = failures_.find(normalizeEmail(email));
    return it != failures_.end() && it->lockedUntilMs > nowMs;
}

void Accounts::noteFailedSignIn(const QString& email, qint64 nowMs)
{
    // A new address gets a zeroed entry, whose firstMs of 0 makes the first failure open a window
    // at the present time.
    Failures& f = failures_[normalizeEmail(email)];
    // The window is fixed from its first failure, not sliding: nine failures in minutes 0 to 8 and
    // one in minute 11 leave the count at 1.
    if (nowMs - f.firstMs > failureWindowMs) {
        f.count = 0;
        f.firstMs = nowMs;
    }
    // The tenth failure sets the lock and clears the count, so after the lock ends it takes ten
    // more to set it again.
    if (++f.count >= maxFailures) {
        f.lockedUntilMs = nowMs + lockoutMs;
        f.count = 0;
        f.firstMs = nowMs;
    }
}

void Accounts::noteSignIn(const QString& email)
{
    failures_.remove(normalizeEmail(email));
}

QJsonObject Accounts::toJson() const
{
    QJsonArray users;
    for (const User& u : users_)
        users.append(u.toJson());
    QJsonObject refresh;
    for (auto it = refresh_.begin(); it != refresh_.end(); ++it)
        refresh.insert(it.key(), QJsonObject { { "uid", it->uid }, { "issuedMs", double(it->issuedMs) } });
    QJsonObject codes;
    for (auto it = codes_.begin(); it != codes_.end(); ++it)
        codes.insert(it.key(),
            QJsonObject { { "uid", it->uid }, { "requestType", it->requestType }, { "email", it->email },
                { "expiresMs", double(it->expiresMs) } });
    return QJsonObject { { "secret", bytes64(secret_) }, { "users", users }, { "refreshTokens", refresh },
        { "codes", codes } };
}

// Everything is built in locals and moved in at the end, so a failed load leaves the present
// records untouched. One bad user fails the whole load, while missing refresh tokens or codes just
// read as empty.
bool Accounts::load(const QJsonObject& o)
{
    auto secret = from64(o.value("secret"));
    if (!secret || secret->size() < 32 || !o.value("users").isArray())
        return false;
    QHash<QString, User> users;
    QHash<QString, QString> byEmail;
    for (const QJsonValue& v : o.value("users").toArray()) {
        auto u = User::fromJson(v.toObject());
        if (!u)
            return false;
        // Indexed as stored, while byEmail looks up the normalized form, so stored addresses must
        // already be trimmed and lower case, as addUser writes them.
        byEmail.insert(u->email, u->uid);
        users.insert(u->uid, *u);
    }
    QHash<QString, Grant> refresh;
    const QJsonObject r = o.value("refreshTokens").toObject();
    for (auto it = r.begin(); it != r.end(); ++it) {
        const QJsonObject g = it.value().toObject();
        refresh.insert(it.key(), Grant { g.value("uid").toString(), qint64(g.value("issuedMs").toDouble()) });
    }
    QHash<QString, Code> codes;
    const QJsonObject c = o.value("codes").toObject();
    for (auto it = c.begin(); it != c.end(); ++it) {
        const QJsonObject g = it.value().toObject();
        codes.insert(it.key(),
            Code { g.value("uid").toString(), g.value("requestType").toString(), g.value("email").toString(),
                qint64(g.value("expiresMs").toDouble()) });
    }
    secret_ = *secret;
    users_ = std::move(users);
    uidByEmail_ = std::move(byEmail);
    refresh_ = std::move(refresh);
    codes_ = std::move(codes);
    return true;
}
