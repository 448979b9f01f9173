/*
 * Builds encrypted frames under one fixed transfer and checks how decoded messages behave. A
 * plaintext goes through sealBody, which calls OpenSSL directly, and then through frame, which
 * adds the length a stream needs. In the other direction, decodeEveryHeader tries one message as
 * one record type after another and then feeds its numbers to the piece arithmetic. A property
 * that fails ends the process through FUZZ_CHECK, so nothing here reports an error to its caller.
 */
#include "fuzz_support.h"

#include "net/sync_headers.h"
#include "net/transfer_headers.h"

#include <QtEndian>
#include <limits>
#include <openssl/evp.h>

namespace fuzz {

const WireCrypto& knownCrypto()
{
    // Built on the first call and kept for the life of the process, so the key is derived once and
    // the returned reference stays valid between inputs.
    static const WireCrypto crypto(QUuid(QStringLiteral("{5f0c2b7e-8a41-4c33-9d2e-2b1f6e0a7c11}")),
        WireCrypto::key(QByteArrayLiteral("fuzzing-secret-16")));
    return crypto;
}

QByteArray sealBody(const WireCrypto& crypto, QByteArrayView plaintext, quint8 nonceSeed)
{
    const QByteArray id = crypto.transferID().toRfc4122();
    // Sized up front for id, nonce, ciphertext and tag; the pointers below run into this buffer,
    // so it must not be resized after they are taken.
    QByteArray body(WireCrypto::overhead + plaintext.size(), '\0');
    std::memcpy(body.data(), id.constData(), size_t(WireCrypto::idSize));
    auto* nonce = reinterpret_cast<unsigned char*>(body.data() + WireCrypto::idSize);
    // The nonce counts up from the seed and wraps at a byte: seed 254 gives 254, 255, 0, 1 and so
    // on. The same seed and plaintext thus give the same body.
    for (int i = 0; i < WireCrypto::nonceSize; ++i)
        nonce[i] = quint8(nonceSeed + i);
    auto* out = nonce + WireCrypto::nonceSize;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, crypto.key().data(), nonce) == 1;
    // An empty plaintext skips the update, and the tag then follows the nonce directly.
    if (ok && !plaintext.isEmpty())
        ok = EVP_EncryptUpdate(
                 ctx, out, &n, reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size()))
            == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &n) == 1;
    // GCM has its tag ready only after the final step, and GCM ciphertext is as long as its
    // plaintext, so the tag starts at out + plaintext.size().
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(WireCrypto::tagSize), out + plaintext.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    FUZZ_CHECK(ok);
    return body;
}

QByteArray frame(QByteArrayView body)
{
    // The length counts the body without these four bytes: a 300-byte body gets 00 00 01 2c.
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), out.data());
    out.append(body.data(), body.size());
    return out;
}

namespace {

// A record read from a peer, written again and read back, is the same record:
// otherwise a relayed or stored header would change on its way.
template <typename H> void decodeAndRoundTrip(const WireMessage& message)
{
    const auto record = message.decode<H>();
    // A header read without the general JSON reader reads as that reader reads it.
    if constexpr (requires { H::fromCompactJson(QByteArrayView()); }) {
        // The compact reader may decline a header; the comparison is made only where it accepts
        // one.
        if (H::fromCompactJson(message.header)) {
            const auto object = wirejson::parseObject(message.header);
            FUZZ_CHECK(object.has_value());
            FUZZ_CHECK(H::fromJson(*object) == record);
        }
    }
    if (!record)
        return;
    if constexpr (requires { record->compactJson(); })
        FUZZ_CHECK(record->compactJson() == WireMessage::encodeHeader(record->toJson()));
    // The kind is kept even where H is not its usual record, since decode is asked for H by type.
    const WireMessage again(message.kind, *record);
    const auto reread = again.decode<H>();
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(*reread == *record);
}

void pieceSpans(const WireMessage& message)
{
    // Numbers a peer chose meet the piece arithmetic on both sides of a file.
    if (const auto request = message.decode<RequestHeader>()) {
        for (qint64 index : request->indices) {
            for (qint64 fileSize :
                { qint64(0), qint64(1), request->pieceSize, index, std::numeric_limits<qint64>::max() }) {
                if (const auto span = pieceSpan(fileSize, request->pieceSize, index)) {
                    FUZZ_CHECK(span->offset >= 0 && span->length > 0);
                    // Compared by subtraction, because offset + length could overflow when
                    // fileSize is near the 64-bit maximum.
                    FUZZ_CHECK(span->offset <= fileSize - span->length);
                }
            }
        }
    }
}

} // namespace

void decodeEveryHeader(const WireMessage& message)
{
    decodeAndRoundTrip<EmptyHeader>(message);
    decodeAndRoundTrip<ErrorHeader>(message);
    decodeAndRoundTrip<HelloHeader>(message);
    decodeAndRoundTrip<ManifestHeader>(message);
    decodeAndRoundTrip<QueuedHeader>(message);
    decodeAndRoundTrip<RequestHeader>(message);
    decodeAndRoundTrip<PieceHeader>(message);
    decodeAndRoundTrip<ProgressHeader>(message);
    decodeAndRoundTrip<StoppedHeader>(message);
    decodeAndRoundTrip<PingHeader>(message);
    decodeAndRoundTrip<DialBackHeader>(message);
    decodeAndRoundTrip<DropOfferHeader>(message);
    decodeAndRoundTrip<DropAckHeader>(message);
    decodeAndRoundTrip<SyncHelloHeader>(message);
    decodeAndRoundTrip<SyncInfoHeader>(message);
    decodeAndRoundTrip<SyncListHeader>(message);
    decodeAndRoundTrip<SyncGetHeader>(message);
    decodeAndRoundTrip<SyncPieceHeader>(message);
    decodeAndRoundTrip<SyncPairHeader>(message);
    pieceSpans(message);
    // Diagnostics name the kind; every byte a peer can send must have a name or none.
    (void)caseName(message.kind);
}

} // namespace fuzz
