/*
 * Signs files and checks signatures through OpenSSL's EVP calls. Signing and verifying take the
 * same path: the file is hashed in a stream, message() puts the label before the digest, and
 * Ed25519 works on those bytes, so both sides must build them alike. Wrong sizes, unreadable files
 * and OpenSSL failures come back as an empty result or false, without a reason. Detached moves a
 * signature in and out of JSON and checks its form only; whether it fits a file is for
 * verifyFile() to tell.
 */
#include "ed25519.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <openssl/evp.h>

namespace platform::Ed25519 {

namespace {

constexpr int keySize = 32;
constexpr int signatureSize = 64;
// Binds a signature to its purpose: a signature made for anything else over
// the same bytes never passes as an update's.
const QByteArray label = QByteArrayLiteral("kestrove update archive v1\n");

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The 27 label bytes and the 64 digest bytes make a message of 91. Changing either part makes
// existing signatures fail.
QByteArray message(const QByteArray& digest)
{
    return label + digest;
}

} // namespace

KeyPair generate()
{
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    // On failure the caller gets a pair of empty arrays, so it must check for that before using
    // the keys.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return {};
    PKey key(raw);
    KeyPair pair;
    pair.privateKey.resize(keySize);
    pair.publicKey.resize(keySize);
    size_t n = keySize;
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.privateKey.data()), &n) != 1)
        return {};
    // OpenSSL reads n as the room available and writes back the length used, so it is set again
    // before each call.
    n = keySize;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.publicKey.data()), &n) != 1)
        return {};
    return pair;
}

std::optional<QByteArray> publicKeyOf(const QByteArray& privateKey)
{
    // Checked before OpenSSL is given the pointer: it is told to read 32 bytes, which a shorter
    // array doesn't have.
    if (privateKey.size() != keySize)
        return std::nullopt;
    PKey key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.constData()), keySize));
    if (!key)
        return std::nullopt;
    QByteArray out(keySize, '\0');
    size_t n = keySize;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1)
        return std::nullopt;
    return out;
}

QString fingerprint(const QByteArray& publicKey)
{
    return QString::fromLatin1(QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex());
}

std::optional<QByteArray> fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha512);
    // The second test catches a read that fails partway, so the digest of a half-read file is
    // never returned. An empty file is valid and gets the digest of no data.
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return hash.result();
}

std::optional<QByteArray> signFile(const QByteArray& privateKey, const QString& path)
{
    if (privateKey.size() != keySize)
        return std::nullopt;
    const auto digest = fileDigest(path);
    if (!digest)
        return std::nullopt;
    PKey key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.constData()), keySize));
    MdCtx ctx(EVP_MD_CTX_new());
    // No digest type is passed because Ed25519 does its own hashing. It also takes the message in
    // one call, which stays small since only the file's digest goes in.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::nullopt;
    const QByteArray m = message(*digest);
    QByteArray signature(signatureSize, '\0');
    size_t n = signatureSize;
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &n,
            reinterpret_cast<const unsigned char*>(m.constData()), size_t(m.size()))
            != 1
        || n != signatureSize)
        return std::nullopt;
    return signature;
}

bool verifyFile(const QByteArray& publicKey, const QString& path, const QByteArray& signature)
{
    if (publicKey.size() != keySize || signature.size() != signatureSize)
        return false;
    const auto digest = fileDigest(path);
    if (!digest)
        return false;
    PKey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()), keySize));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    const QByteArray m = message(*digest);
    // Only 1 means a match; 0 is a wrong signature and a negative value an error, and both give
    // false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
               size_t(signature.size()), reinterpret_cast<const unsigned char*>(m.constData()), size_t(m.size()))
        == 1;
}

std::optional<Detached> Detached::fromJson(const QByteArray& body)
{
    // Broken JSON yields an empty object, so it fails the test for the two texts below.
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    const QJsonValue team = o.value(QStringLiteral("team"));
    const QJsonValue signature = o.value(QStringLiteral("signature"));
    if (!team.isString() || !signature.isString())
        return std::nullopt;
    // Strict decoding: without the option, characters outside the alphabet would be skipped and a
    // damaged text could still decode.
    const auto decoded
        = QByteArray::fromBase64Encoding(signature.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != signatureSize)
        return std::nullopt;
    return Detached { team.toString(), decoded.decoded };
}

QByteArray Detached::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("team"), team);
    o.insert(QStringLiteral("signature"), QString::fromLatin1(signature.toBase64()));
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

} // namespace platform::Ed25519
