/*
 * Exercises the sealing of messages into encrypted frames and their opening again, both through
 * the class itself and against raw OpenSSL calls. A message goes in, a frame comes out with a
 * 4-byte length in front, and the tests strip that length before handing the body back to open().
 * The two by-hand helpers do one direction each without seal() or open(), so a mistake made the
 * same way in both of those still shows up. Failures are told apart by type: a body that doesn't
 * authenticate is a CipherError, while authentic bytes that form no message give a KestroveError
 * with its own text.
 */
#include "net/wire_crypto.h"

#include <QSet>
#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <thread>
#include <vector>

namespace {

const QUuid transferID = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));

// Two calls with the same secret give separate objects holding equal keys, so one can open what
// the other sealed. The id defaults to the shared constant; a test that needs two peers passes its
// own.
WireCrypto cryptoFor(const QByteArray& secret, const QUuid& id = transferID)
{
    return WireCrypto(id, WireCrypto::key(secret));
}

// A frame body made without seal(): id, nonce, ciphertext, tag.
QByteArray sealByHand(const WireCrypto& crypto, const QByteArray& plaintext)
{
    // The 16 id bytes, 12 nonce bytes and 16 tag bytes add 44 to the plaintext, so a 5-byte
    // plaintext gives a 49-byte body.
    QByteArray body = crypto.transferID().toRfc4122();
    unsigned char nonce[12];
    RAND_bytes(nonce, 12);
    body.append(reinterpret_cast<const char*>(nonce), 12);
    // GCM ciphertext is as long as its plaintext, so the 16 extra bytes are exactly the room for
    // the tag, written behind the ciphertext below.
    QByteArray out(plaintext.size() + 16, Qt::Uninitialized);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, crypto.key().data(), nonce), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                  reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size())),
        1);
    // Final adds no bytes in GCM mode, but it completes the tag, so it has to run before the tag
    // is fetched.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(
                  ctx, EVP_CTRL_GCM_GET_TAG, 16, reinterpret_cast<unsigned char*>(out.data()) + plaintext.size()),
        1);
    EVP_CIPHER_CTX_free(ctx);
    return body + out;
}

// The plaintext of a frame body opened without open(); empty when it fails.
QByteArray openByHand(const SymmetricKey& key, const QByteArray& body)
{
    // Skips the 16 id bytes without checking them. There is no length check either: the body must
    // hold at least 44 bytes, or the size computed next goes negative.
    const auto* nonce = reinterpret_cast<const unsigned char*>(body.constData()) + 16;
    const qsizetype plain = body.size() - 44;
    QByteArray tag = body.right(16);
    QByteArray out(plain, Qt::Uninitialized);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The tag has to be set before the final call, since that is the step that compares it. The
    // chain stops at the first call that doesn't return 1.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1
        && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, nonce + 12, int(plain)) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Decrypted bytes are already in the buffer before the tag is checked, so they are dropped
    // unless the whole chain succeeded. An empty plaintext would look like a failure here; message
    // plaintexts have at least 5 bytes.
    return ok ? out : QByteArray();
}

// Drops the 4-byte length prefix, which open() doesn't expect.
QByteArray bodyOf(const QByteArray& frame)
{
    return frame.mid(4);
}

// The content depends on the size alone, so two calls with the same size compare equal and a test
// can rebuild the message instead of keeping it.
WireMessage pieceMessage(qsizetype size)
{
    QByteArray payload(size, Qt::Uninitialized);
    // Since 31 is odd, the pattern runs through all 256 byte values before it repeats, so shifted
    // or swapped bytes change the payload.
    for (qsizetype i = 0; i < size; ++i)
        payload[i] = char(i * 31 + 7);
    return WireMessage(WireKind::piece, QByteArray(R"({"file":3,"index":9})"), payload);
}

} // namespace

TEST(WireCrypto, SealThenOpenGivesTheMessageBack)
{
    const WireCrypto crypto = cryptoFor("0123456789abcdef");
    // The sizes run from no payload at all to several thousand cipher blocks. The hello message
    // has an empty header too, which makes it the shortest plaintext there is.
    for (const WireMessage& m : { WireMessage(WireKind::start, EmptyHeader {}), pieceMessage(1), pieceMessage(100'000),
             WireMessage(WireKind::hello, {}, {}) }) {
        SCOPED_TRACE(int(m.payload.size()));
        EXPECT_EQ(crypto.open(bodyOf(crypto.seal(m))), m);
    }
}

TEST(WireCrypto, FrameLayout)
{
    const WireCrypto crypto = cryptoFor("0123456789abcdef");
    const WireMessage m = pieceMessage(1000);
    const qsizetype p = m.plaintext().size();
    const QByteArray frame = crypto.seal(m);
    // The header is 20 bytes, so the plaintext is 5 + 20 + 1000 = 1025 and the frame 1073 bytes: 4
    // for the length and 44 around the ciphertext. The length field says 1069, as it doesn't count
    // itself.
    EXPECT_EQ(frame.size(), p + 48);
    EXPECT_EQ(qFromBigEndian<quint32>(frame.constData()), quint32(p + 44));
    EXPECT_EQ(frame.mid(4, 16), transferID.toRfc4122());
    EXPECT_EQ(uuidFromData(frame.mid(4)), transferID);
    // The plaintext itself appears nowhere in the frame.
    EXPECT_FALSE(frame.contains(m.header));
}

TEST(WireCrypto, AFrameBuiltAroundItsPayloadIsSealedWhereItLies)
{
    const WireCrypto crypto = cryptoFor("0123456789abcdef");
    for (const WireMessage& m : { pieceMessage(0), pieceMessage(1), pieceMessage(1'000'000),
             WireMessage(WireKind::ping, QByteArray(R"({"bulk":false})"), {}), WireMessage(WireKind::hello, {}, {}) }) {
        SCOPED_TRACE(int(m.payload.size()));
        // The buffer is laid out for a payload of the announced size, which the caller then fills
        // in place. Sealing takes the object by move, so it must not be used afterwards.
        WireCrypto::Unsealed unsealed = WireCrypto::unsealed(m.kind, m.header, m.payload.size());
        EXPECT_EQ(unsealed.kind(), m.kind);
        ASSERT_EQ(unsealed.payloadSize(), m.payload.size());
        std::copy(m.payload.begin(), m.payload.end(), unsealed.payload());
        // Taken before the move, to compare with the finished frame. The payload ends one tag
        // length before the frame does, which is how its position is found again below.
        const char* filled = unsealed.payload();
        const QByteArray frame = crypto.seal(std::move(unsealed));
        // Only the sizes can be compared: each seal draws a new nonce, so two frames of one
        // message differ in their bytes.
        EXPECT_EQ(frame.size(), crypto.seal(m).size());
        EXPECT_EQ(qFromBigEndian<quint32>(frame.constData()), quint32(frame.size() - 4));
        EXPECT_EQ(uuidFromData(bodyOf(frame)), transferID);
        EXPECT_EQ(crypto.open(bodyOf(frame)), m);
        EXPECT_EQ(openByHand(crypto.key(), bodyOf(frame)), m.plaintext());
        // Encrypted in the very buffer the payload was written into.
        EXPECT_EQ(frame.constData() + frame.size() - WireCrypto::tagSize - m.payload.size(), filled);
    }
    // The payload alone would use up the whole range of the 32-bit length field, leaving no room
    // for the other parts. The size is refused when the buffer is requested, before anything is
    // sealed.
    EXPECT_THROW(WireCrypto::unsealed(WireKind::piece, "{}", qsizetype(UINT32_MAX)), KestroveError);
    EXPECT_THROW(WireCrypto::unsealed(WireKind::piece, "{}", -1), KestroveError);
}

TEST(WireCrypto, EveryFrameHasAFreshNonce)
{
    const WireCrypto crypto = cryptoFor("0123456789abcdef");
    const WireMessage m(WireKind::ping, QByteArray(R"({"bulk":false})"), {});
    QSet<QByteArray> nonces;
    for (int i = 0; i < 200; ++i) {
        const QByteArray frame = crypto.seal(m);
        // The nonce follows 4 length bytes and 16 id bytes. Under one key a nonce must not repeat,
        // because GCM would then encrypt two messages with the same key stream.
        nonces.insert(frame.mid(20, 12));
        EXPECT_EQ(crypto.open(bodyOf(frame)), m);
    }
    EXPECT_EQ(nonces.size(), 200);
}

TEST(WireCrypto, KeysFollowTheSecretBytes)
{
    const QByteArray secret = QByteArray::fromBase64("q87dNxBJlZCngm1GASG8dC==");
    EXPECT_EQ(WireCrypto::key(secret), WireCrypto::key(QByteArray(secret)));
    // The text form is a different secret from the bytes it decodes to, so both peers must decode
    // before deriving the key.
    EXPECT_NE(WireCrypto::key(secret), WireCrypto::key(QByteArray("q87dNxBJlZCngm1GASG8dC==")));
    // The derivation is fixed for every build that must talk to another.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(WireCrypto::key(secret).data()), 32).toHex(),
        QByteArray("d815bc7225521886b0eb5cb4a2ba2e414fd47875af78c783a8ebeed9243fe4d3"));

    const QByteArray frame = cryptoFor(secret).seal(pieceMessage(64));
    EXPECT_EQ(cryptoFor(secret).open(bodyOf(frame)), pieceMessage(64));
    for (const QByteArray& other : { QByteArray("q87dNxBJlZCngm1GASG8dC=="), QByteArray("another secret!!") }) {
        EXPECT_THROW(cryptoFor(other).open(bodyOf(frame)), WireCrypto::CipherError);
    }
}

TEST(WireCrypto, AlteredFramesDoNotOpen)
{
    const WireCrypto crypto = cryptoFor("0123456789abcdef");
    const WireMessage m = pieceMessage(300);
    const QByteArray body = bodyOf(crypto.seal(m));
    struct Case {
        const char* name;
        qsizetype offset;
    };
    // Offsets count from the start of the body: id 0 to 15, nonce 16 to 27, kind at 28, header
    // length 29 to 32, header 33 to 52, then the payload. The body is 44 + 5 + 20 + 300 = 369
    // bytes, so the last ciphertext byte is at 352 and the tag fills 353 to 368.
    const Case cases[] = {
        { "nonce", 16 },
        { "first ciphertext byte (kind)", 28 },
        { "header length", 30 },
        { "payload", 28 + 100 },
        { "last ciphertext byte", body.size() - 17 },
        { "tag", body.size() - 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray altered = body;
        // A flipped ciphertext bit flips just the same bit of the plaintext. In the payload that
        // would still parse as a message, so the tag is what has to catch it.
        altered[c.offset] = char(altered[c.offset] ^ 0x01);
        EXPECT_THROW(crypto.open(altered), WireCrypto::CipherError);
    }
    EXPECT_THROW(crypto.open(body.left(body.size() - 1)), WireCrypto::CipherError);
    // Twenty bytes are fewer than the 44 of fixed parts and end inside the nonce, so the length
    // must be checked before any part is read.
    EXPECT_THROW(crypto.open(body.left(20)), WireCrypto::CipherError);

    // The id is in clear and not covered by the tag: the link checks it
    // before opening.
    QByteArray otherID = body;
    otherID[0] = char(otherID[0] ^ 0xff);
    EXPECT_EQ(crypto.open(otherID), m);
    // The context recovers after failures.
    EXPECT_EQ(crypto.open(body), m);
}

TEST(WireCrypto, FramesAreStandardGcmBoxes)
{
    // An independent AES-256-GCM opens what seal() made, so the combined form
    // is the standard one and nothing else is authenticated.
    const WireCrypto crypto = cryptoFor("0123456789abcdef");
    const WireMessage m = pieceMessage(5000);
    EXPECT_EQ(openByHand(crypto.key(), bodyOf(crypto.seal(m))), m.plaintext());
}

TEST(WireCrypto, AuthenticPlaintextThatIsNoMessageIsMalformed)
{
    const WireCrypto crypto = cryptoFor("0123456789abcdef");
    struct Case {
        const char* name;
        QByteArray plaintext;
    };
    // Lengths are given explicitly because a plain literal would end at its first zero byte. A
    // message needs 5 bytes, a kind from 1 to 21 and a header length that fits: the last case
    // announces 3 header bytes where 2 follow.
    const Case cases[] = {
        { "one byte", QByteArray(1, '\x01') },
        { "four bytes", QByteArray("\x01\x00\x00\x00", 4) },
        { "kind 0", QByteArray("\x00\x00\x00\x00\x00", 5) },
        { "kind 22", QByteArray("\x16\x00\x00\x00\x00xyz", 8) },
        { "length past the end", QByteArray("\x03\xff\xff\xff\xff{}", 7) },
        { "length one past the end", QByteArray("\x03\x00\x00\x00\x03{}", 7) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = sealByHand(crypto, c.plaintext);
        try {
            // The cipher handler comes first, so a CipherError is reported as such even where it
            // also counts as a KestroveError.
            crypto.open(body);
            ADD_FAILURE() << "opened";
        } catch (const WireCrypto::CipherError& e) {
            ADD_FAILURE() << "cipher error: " << e.what();
        } catch (const KestroveError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Malformed message"));
        }
        // Forged, the same bytes are a cipher failure, not a malformed message.
        QByteArray forged = body;
        forged[forged.size() - 1] = char(forged[forged.size() - 1] ^ 0x80);
        EXPECT_THROW(crypto.open(forged), WireCrypto::CipherError);
    }
    // A well-formed plaintext sealed by hand opens.
    const WireMessage m(WireKind::done, "{}", {});
    EXPECT_EQ(crypto.open(sealByHand(crypto, m.plaintext())), m);
}

TEST(WireCrypto, NewSecretsAreSixteenRandomBytes)
{
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString secret = WireCrypto::newSecret();
        // Sixteen bytes are five groups of three, giving 20 characters, and one byte left over,
        // giving two characters and "==".
        EXPECT_EQ(secret.size(), 24);
        EXPECT_TRUE(secret.endsWith(QStringLiteral("==")));
        const auto decoded = WireCrypto::decodeSecret(secret);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), 16);
        seen.insert(secret);
    }
    EXPECT_EQ(seen.size(), 100);
}

TEST(WireCrypto, DecodeSecretNeedsSixteenBytesOfStandardBase64)
{
    struct Case {
        const char* name;
        QString text;
        qsizetype bytes; // -1: no key
    };
    // Sixteen bytes is a minimum, not the exact size: 20 characters hold 15 bytes and are refused,
    // 32 hold 24 and pass. The URL form would be long enough at 18 bytes, so its alphabet is the
    // reason it is refused.
    const Case cases[] = {
        { "sixteen bytes", QStringLiteral("q87dNxBJlZCngm1GASG8dC=="), 16 },
        { "fifteen bytes", QStringLiteral("q83vEjRWeJCrze8SNFZ4"), -1 },
        { "longer secret", QStringLiteral("q82kUxVKtUMujl6HPWZ8sVeH8mT0KueI"), 24 },
        { "url alphabet", QStringLiteral("q83vEjRWeJCrze8SNFZ4k-_-"), -1 },
        { "not base64", QStringLiteral("this is not a secret!!!!"), -1 },
        { "empty", QString(), -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = WireCrypto::decodeSecret(c.text);
        EXPECT_EQ(decoded ? decoded->size() : -1, c.bytes);
    }
}

TEST(WireCrypto, UuidFromData)
{
    EXPECT_FALSE(uuidFromData(transferID.toRfc4122().left(15)));
    EXPECT_EQ(uuidFromData(transferID.toRfc4122()), transferID);
    // Bytes after the first 16 are ignored, which lets a caller pass a whole frame body.
    EXPECT_EQ(uuidFromData(transferID.toRfc4122() + "more bytes"), transferID);
}

TEST(WireCrypto, SealsAndOpensOnManyThreadsAtOnce)
{
    // Each thread keeps its own cipher contexts; alternating keys on one
    // thread must never leave a context keyed for the wrong one.
    const WireCrypto a = cryptoFor("0123456789abcdef");
    const WireCrypto b = cryptoFor("fedcba9876543210", QUuid::createUuid());
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop goes on changing it. The rest is shared by
        // reference, so the threads must be joined before these locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The parity switches the key at each step, and neighbouring threads start on
                // opposite keys.
                const WireCrypto& mine = (i + t) % 2 ? a : b;
                const WireCrypto& other = (i + t) % 2 ? b : a;
                const WireMessage m = pieceMessage(1 + (i * 37) % 4000);
                const QByteArray frame = mine.seal(m);
                if (mine.open(bodyOf(frame)) != m)
                    ++failures;
                // Opening with the other key must throw. The differing id plays no part, as open()
                // doesn't look at it. The failed attempt also comes right before this thread's
                // next seal, which uses that other key.
                try {
                    other.open(bodyOf(frame));
                    ++failures;
                } catch (const WireCrypto::CipherError&) {
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
}
