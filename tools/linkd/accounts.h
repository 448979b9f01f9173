#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <optional>

// The identity service's records: users with salted password hashes, the
// ID tokens it signs, refresh tokens and e-mailed one-time codes (both kept
// only as hashes). Not thread-safe: the server holds its lock around every
// use, and hashes passwords outside it.
class Accounts {
public:
    struct User {
        QString uid;
        QString email;
        QString displayName;
        QByteArray salt;
        QByteArray hash;
        int iterations = 0;
        bool emailVerified = false;
        bool disabled = false;
        qint64 createdMs = 0;
        qint64 lastLoginMs = 0;
        qint64 passwordUpdatedMs = 0;
        // ID tokens issued before this instant are refused (revocation).
        qint64 validSinceMs = 0;

        QJsonObject toJson() const;
        static std::optional<User> fromJson(const QJsonObject& o);
    };

    struct Code {
        QString uid;
        QString requestType;
        QString email;
        qint64 expiresMs = 0;
    };

    enum class TokenProblem { none, invalid, expired, revoked };

    static constexpr int defaultPasswordIterations = 600000;
    static constexpr int minPasswordLength = 6;
    static constexpr int maxPasswordBytes = 4096;

    explicit Accounts(QByteArray secret = {}, qint64 tokenLifetimeSeconds = 3600);

    const QByteArray& secret() const { return secret_; }
    qint64 tokenLifetimeSeconds() const { return tokenLifetime_; }

    static QString normalizeEmail(const QString& email);
    static bool plausibleEmail(const QString& email);
    // The database key of an address's inbox: lower case, dots as commas.
    static QString inboxKey(const QString& email);
    // False for an address whose inbox key another address also has: the
    // key writes "." as ",", so "ann@example,com" would open the inbox of
    // "ann@example.com". Such addresses get no account and own no inbox.
    static bool ownsInboxKey(const QString& email);

    const User* byEmail(const QString& email) const;
    const User* byUid(const QString& uid) const;
    User* byUidMutable(const QString& uid);
    QString addUser(const QString& email, const QByteArray& salt, const QByteArray& hash, int iterations, qint64 nowMs);

    static bool passwordMatches(
        const QString& password, const QByteArray& salt, const QByteArray& hash, int iterations);

    QString idToken(const QString& uid, qint64 nowMs) const;
    QString newRefreshToken(const QString& uid, qint64 nowMs);
    // The user an ID token stands for, or none with the reason.
    const User* verify(const QString& idToken, qint64 nowMs, TokenProblem* problem) const;
    // The user id of a refresh token still in force.
    std::optional<QString> redeemRefresh(const QString& refreshToken) const;
    // Ends every session of the user: refresh tokens dropped, ID tokens refused.
    void revokeAll(const QString& uid, qint64 nowMs);

    QString newCode(
        const QString& uid, const QString& requestType, const QString& email, qint64 nowMs, qint64 lifetimeSeconds);
    // Takes a one-time code out; none when unknown or expired.
    std::optional<Code> takeCode(const QString& code, qint64 nowMs);

    // Failed sign-ins, kept in memory only: after too many in a short while
    // the address is refused for a few minutes.
    bool lockedOut(const QString& email, qint64 nowMs) const;
    void noteFailedSignIn(const QString& email, qint64 nowMs);
    void noteSignIn(const QString& email);

    QJsonObject toJson() const;
    // Replaces everything from a stored form; false when it does not read.
    bool load(const QJsonObject& o);

private:
    struct Failures {
        int count = 0;
        qint64 firstMs = 0;
        qint64 lockedUntilMs = 0;
    };
    struct Grant {
        QString uid;
        qint64 issuedMs = 0;
    };

    QByteArray secret_;
    qint64 tokenLifetime_;
    QHash<QString, User> users_; // by uid
    QHash<QString, QString> uidByEmail_;
    QHash<QString, Grant> refresh_; // by storage key
    QHash<QString, Code> codes_; // by storage key
    QHash<QString, Failures> failures_;
};
