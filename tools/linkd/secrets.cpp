/*
 * Wraps OpenSSL's random generator, digest, HMAC and key derivation so that callers deal in Qt
 * byte arrays and strings. Digest, MAC and derived key are 32 raw bytes each; they turn into text
 * through storageKey's hex or the unpadded base64url pair at the end. Random bytes feed
 * randomToken, and sha256 feeds storageKey. No state is kept between calls.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace Secrets {

QByteArray random(int count)
{
    QByteArray out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw std::runtime_error("the system random generator failed");
    return out;
}

QString randomToken(int bytes)
{
    // Without padding, 16 bytes give 22 characters and 32 bytes give 43.
    return base64url(random(bytes));
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray out(32, '\0');
    unsigned int len = 0;
    EVP_Digest(data.constData(), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
        nullptr);
    return out;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    QByteArray out(32, '\0');
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char*>(data.constData()),
        size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
}

QByteArray pbkdf2(const QString& password, const QByteArray& salt, int iterations)
{
    // The salt and the round count shape the result as much as the password does, so checking a
    // password later needs the same two values again.
    const QByteArray utf8 = password.toUtf8();
    QByteArray out(32, '\0');
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), utf8.size(), reinterpret_cast<const unsigned char*>(salt.constData()),
            salt.size(), iterations, EVP_sha256(), out.size(), reinterpret_cast<unsigned char*>(out.data()))
        != 1)
        throw std::runtime_error("password hashing failed");
    return out;
}

bool equal(const QByteArray& a, const QByteArray& b)
{
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides; a
    // shorter b would be read past its end.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QString storageKey(const QString& secret)
{
    return QString::fromLatin1(sha256(secret.toUtf8()).toHex());
}

QString base64url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray fromBase64url(const QString& text, bool* ok)
{
    auto result = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    *ok = bool(result);
    return result.decoded;
}

} // namespace Secrets
