#pragma once

#include <QByteArray>
#include <QString>

// The few primitives the server builds its credentials from, all on OpenSSL.
namespace Secrets {

// Cryptographically random bytes; throws std::runtime_error when the system
// generator fails, because a guessable token would be worse than no server.
QByteArray random(int count);

// Random bytes as unpadded base64url text: tokens, codes and salts.
QString randomToken(int bytes);

QByteArray sha256(const QByteArray& data);
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);

// PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes.
QByteArray pbkdf2(const QString& password, const QByteArray& salt, int iterations);

// Compares without leaking where the first difference lies.
bool equal(const QByteArray& a, const QByteArray& b);

// Stored key of a bearer secret (refresh token, e-mail code): its SHA-256 in
// hex, so the data file never holds a usable secret.
QString storageKey(const QString& secret);

QString base64url(const QByteArray& bytes);
QByteArray fromBase64url(const QString& text, bool* ok);

} // namespace Secrets
