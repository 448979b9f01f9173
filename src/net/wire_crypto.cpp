#include "wire_crypto.h"

#include <QtEndian>
#include <algorithm>
#include <climits>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <vector>

namespace {

// Hashed in front of every secret. Both ends must use the same bytes, so this
// text never changes.
constexpr char transferKeyLabel[] = "kestrove-transfer-v1";
static_assert(sizeof(transferKeyLabel) - 1 == 20);

const EVP_CIPHER* aes256gcm()
{
    // Fetched once: an implicit fetch on every init costs a provider lookup.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// One cipher context per thread and direction, kept keyed with the last key
// it saw. A link seals and opens many frames under one key on one thread, so
// most calls only set a fresh nonce instead of rebuilding the key schedule.
class CipherContext {
public:
    explicit CipherContext(bool encrypt)
        : encrypt_(encrypt)
    {
    }
    ~CipherContext()
    {
        EVP_CIPHER_CTX_free(ctx_);
        OPENSSL_cleanse(key_.data(), key_.size());
    }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    // The context ready for one message under key and nonce; null on failure.
    EVP_CIPHER_CTX* begin(const SymmetricKey& key, const unsigned char* nonce)
    {
        if (!ctx_ && !(ctx_ = EVP_CIPHER_CTX_new()))
            return nullptr;
        const bool sameKey = keyed_ && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0;
        keyed_ = false;
        const int ok = sameKey ? EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, encrypt_, nullptr)
                               : EVP_CipherInit_ex2(ctx_, aes256gcm(), key.data(), nonce, encrypt_, nullptr);
        if (ok != 1)
            return nullptr;
        key_ = key;
        return ctx_;
    }

    // Marks the context reusable for the same key; an abandoned message
    // leaves it to be fully set up again next time.
    void finish() { keyed_ = true; }

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
    SymmetricKey key_ {};
    bool keyed_ = false;
    const int encrypt_;
};

CipherContext& sealContext()
{
    thread_local CipherContext context(true);
    return context;
}

CipherContext& openContext()
{
    thread_local CipherContext context(false);
    return context;
}

// Runs the cipher over any length; the library counts in int.
bool update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, qsizetype length)
{
    constexpr qsizetype chunk = qsizetype(1) << 30;
    while (length > 0) {
        const int n = int(std::min(length, chunk));
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, n) != 1 || written != n)
            return false;
        out += n;
        in += n;
        length -= n;
    }
    return true;
}

unsigned char* bytes(char* p)
{
    return reinterpret_cast<unsigned char*>(p);
}
const unsigned char* bytes(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

void writeUuid(const QUuid& id, char* out)
{
    qToBigEndian(id.data1, out);
    qToBigEndian(id.data2, out + 4);
    qToBigEndian(id.data3, out + 6);
    std::memcpy(out + 8, id.data4, 8);
}

[[noreturn]] void encryptFailed()
{
    throw WireCrypto::CipherError(QStringLiteral("Could not encrypt message"));
}

[[noreturn]] void authenticationFailed()
{
    throw WireCrypto::CipherError(QStringLiteral("Could not decrypt message"));
}

[[noreturn]] void malformed()
{
    throw KestroveError(QStringLiteral("Malformed message"));
}

// A seal under way: the thread's cipher, started on a fresh nonce, and where
// the encrypted text goes (right after the nonce).
struct Sealing {
    CipherContext& context;
    EVP_CIPHER_CTX* ctx;
    unsigned char* text;
};

// Writes the frame's length (n, what follows it), the transfer id and a fresh
// nonce at the start of a frame, and starts the cipher on that nonce.
Sealing beginSeal(char* out, qsizetype n, const QUuid& id, const SymmetricKey& key)
{
    qToBigEndian(quint32(n), out);
    writeUuid(id, out + 4);
    auto* nonce = reinterpret_cast<unsigned char*>(out + 4 + WireCrypto::idSize);
    if (RAND_bytes(nonce, int(WireCrypto::nonceSize)) != 1)
        encryptFailed();
    CipherContext& context = sealContext();
    EVP_CIPHER_CTX* ctx = context.begin(key, nonce);
    if (!ctx)
        encryptFailed();
    return Sealing { context, ctx, nonce + WireCrypto::nonceSize };
}

// Ends a seal whose text is `plain` bytes long: the tag follows the text.
void endSeal(Sealing& sealing, qsizetype plain)
{
    unsigned char* tag = sealing.text + plain;
    int finalLength = 0;
    if (EVP_EncryptFinal_ex(sealing.ctx, tag, &finalLength) != 1
        || EVP_CIPHER_CTX_ctrl(sealing.ctx, EVP_CTRL_GCM_GET_TAG, int(WireCrypto::tagSize), tag) != 1)
        encryptFailed();
    sealing.context.finish();
}

} // namespace

SymmetricKey WireCrypto::key(QByteArrayView secret)
{
    QByteArray input;
    input.reserve(qsizetype(sizeof(transferKeyLabel) - 1) + secret.size());
    input.append(transferKeyLabel, qsizetype(sizeof(transferKeyLabel) - 1));
    input.append(secret);
    SymmetricKey key;
    unsigned int length = 0;
    const int ok = EVP_Digest(input.constData(), size_t(input.size()), key.data(), &length, EVP_sha256(), nullptr);
    OPENSSL_cleanse(input.data(), size_t(input.size()));
    // SHA-256 over memory cannot fail short of the library being unusable.
    Q_ASSERT(ok == 1 && length == key.size());
    Q_UNUSED(ok);
    return key;
}

QString WireCrypto::newSecret()
{
    return newSecret(16);
}

QString WireCrypto::newSecret(qsizetype size)
{
    QByteArray secret(size, Qt::Uninitialized);
    if (RAND_bytes(bytes(secret.data()), int(secret.size())) != 1)
        throw KestroveError(QStringLiteral("Could not make a transfer secret"));
    const QString text = QString::fromLatin1(secret.toBase64());
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    return text;
}

std::optional<QByteArray> WireCrypto::decodeSecret(const QString& text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < 16)
        return std::nullopt;
    return std::move(decoded.decoded);
}

QByteArray WireCrypto::seal(const WireMessage& message) const
{
    const qsizetype plain = message.plaintextSize();
    const quint64 n = quint64(plain) + quint64(overhead);
    if (n > UINT32_MAX)
        throw KestroveError(QStringLiteral("Could not encrypt message"));

    // The frame is allocated once at its final size; the cipher reads the
    // header and payload where they lie and writes straight into it.
    QByteArray frame(qsizetype(4 + n), Qt::Uninitialized);
    Sealing sealing = beginSeal(frame.data(), qsizetype(n), transferID_, key_);
    unsigned char* cipherText = sealing.text;
    const auto head = message.plaintextHead();
    const qsizetype headerSize = message.header.size();
    if (!update(sealing.ctx, cipherText, bytes(head.data()), WireMessage::headSize)
        || !update(sealing.ctx, cipherText + WireMessage::headSize, bytes(message.header.constData()), headerSize)
        || !update(sealing.ctx, cipherText + WireMessage::headSize + headerSize, bytes(message.payload.constData()),
            message.payload.size()))
        encryptFailed();
    endSeal(sealing, plain);
    return frame;
}

WireCrypto::Unsealed WireCrypto::unsealed(WireKind kind, QByteArrayView header, qsizetype payloadSize)
{
    const quint64 plain = quint64(WireMessage::headSize) + quint64(header.size()) + quint64(payloadSize);
    if (payloadSize < 0 || plain + quint64(overhead) > UINT32_MAX)
        throw KestroveError(QStringLiteral("Could not encrypt message"));
    Unsealed frame;
    frame.kind_ = kind;
    frame.frame_ = QByteArray(qsizetype(4 + plain + quint64(overhead)), Qt::Uninitialized);
    char* head = frame.frame_.data() + 4 + idSize + nonceSize;
    head[0] = char(rawValue(kind));
    qToBigEndian(quint32(header.size()), head + 1);
    if (!header.isEmpty())
        std::memcpy(head + WireMessage::headSize, header.data(), size_t(header.size()));
    frame.payloadOffset_ = 4 + idSize + nonceSize + WireMessage::headSize + header.size();
    frame.payloadSize_ = payloadSize;
    return frame;
}

QByteArray WireCrypto::seal(Unsealed unsealed) const
{
    QByteArray frame = std::move(unsealed.frame_);
    const qsizetype n = frame.size() - 4;
    const qsizetype plain = n - overhead;
    Sealing sealing = beginSeal(frame.data(), n, transferID_, key_);
    // GCM encrypts in place: input and output may be the very same bytes.
    if (!update(sealing.ctx, sealing.text, sealing.text, plain))
        encryptFailed();
    endSeal(sealing, plain);
    return frame;
}

WireMessage WireCrypto::open(QByteArrayView body) const
{
    if (body.size() < overhead)
        authenticationFailed();
    const unsigned char* nonce = bytes(body.data() + idSize);
    const unsigned char* cipherText = nonce + nonceSize;
    const qsizetype plain = body.size() - overhead;
    // The library takes the expected tag through a non-const pointer but only
    // copies it.
    unsigned char tag[tagSize];
    std::memcpy(tag, cipherText + plain, tagSize);

    CipherContext& context = openContext();
    EVP_CIPHER_CTX* ctx = context.begin(key_, nonce);
    if (!ctx || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(tagSize), tag) != 1)
        authenticationFailed();

    // Nothing decrypted is handed out before the tag verifies; a plaintext
    // that is no message is still authenticated first, so a forged frame
    // reads as a cipher failure, not as a malformed message.
    const auto verify = [&] {
        unsigned char none[tagSize];
        int finalLength = 0;
        if (EVP_DecryptFinal_ex(ctx, none, &finalLength) != 1)
            authenticationFailed();
        context.finish();
    };
    const auto authenticateThenRefuse = [&](const unsigned char* from, qsizetype length) {
        std::vector<unsigned char> scratch(size_t(std::min<qsizetype>(length, 64 * 1024)));
        while (length > 0) {
            const qsizetype n = std::min<qsizetype>(length, qsizetype(scratch.size()));
            if (!update(ctx, scratch.data(), from, n))
                authenticationFailed();
            from += n;
            length -= n;
        }
        verify();
        malformed();
    };

    if (plain <= 4)
        authenticateThenRefuse(cipherText, plain);
    std::array<unsigned char, WireMessage::headSize> head;
    if (!update(ctx, head.data(), cipherText, WireMessage::headSize))
        authenticationFailed();
    const auto kind = wireKind(head[0]);
    const quint64 headerSize = qFromBigEndian<quint32>(head.data() + 1);
    const qsizetype rest = plain - WireMessage::headSize;
    if (!kind || headerSize > quint64(rest))
        authenticateThenRefuse(cipherText + WireMessage::headSize, rest);

    // Header and payload are decrypted straight into their own buffers.
    QByteArray header(qsizetype(headerSize), Qt::Uninitialized);
    QByteArray payload(rest - qsizetype(headerSize), Qt::Uninitialized);
    const unsigned char* in = cipherText + WireMessage::headSize;
    if (!update(ctx, bytes(header.data()), in, header.size())
        || !update(ctx, bytes(payload.data()), in + header.size(), payload.size()))
        authenticationFailed();
    verify();
    return WireMessage(*kind, std::move(header), std::move(payload));
}

std::optional<QUuid> uuidFromData(QByteArrayView data)
{
    if (data.size() < 16)
        return std::nullopt;
    return QUuid::fromRfc4122(data.first(16));
}
