/*
 * Checks signing a file and verifying it with a public key, the key's fingerprint, and the JSON
 * form in which a signature is stored beside its team. One signature is made over a large archive
 * and then tried against another key, altered copies of the file, damaged signatures and missing
 * files. Keys are generated afresh in each test that needs them.
 */
#include "platform/ed25519.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace Ed = platform::Ed25519;

namespace {

// The file is closed when f goes out of scope, so the content is complete by the time the path is
// used.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

} // namespace

TEST(Ed25519, SignatureHoldsOnlyForTheSameKeyAndTheSameBytes)
{
    QTemporaryDir dir;
    // Larger than one read block, so the streamed digest covers every block.
    QByteArray content(3 * 1024 * 1024 + 17, '\0');
    // As 131 is odd, the bytes run through all 256 values before repeating: 0, 131, 6, 137 and so
    // on. Blocks therefore aren't just zeros. The largest product, about 412 million, still fits
    // an int.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 131);
    const QString archive = writeFile(dir, QStringLiteral("a.tar.gz"), content);
    const Ed::KeyPair ours = Ed::generate();
    const Ed::KeyPair theirs = Ed::generate();
    ASSERT_EQ(ours.publicKey.size(), 32);
    EXPECT_EQ(Ed::publicKeyOf(ours.privateKey), ours.publicKey);

    const auto signature = Ed::signFile(ours.privateKey, archive);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(Ed::verifyFile(ours.publicKey, archive, *signature));
    EXPECT_FALSE(Ed::verifyFile(theirs.publicKey, archive, *signature));

    QByteArray flipped = content;
    // One bit in the middle changes and the size stays the same, so only reading the content can
    // tell the copies apart.
    flipped[content.size() / 2] ^= 1;
    const QString tampered = writeFile(dir, QStringLiteral("b.tar.gz"), flipped);
    EXPECT_FALSE(Ed::verifyFile(ours.publicKey, tampered, *signature));
    const QString longer = writeFile(dir, QStringLiteral("c.tar.gz"), content + "x");
    EXPECT_FALSE(Ed::verifyFile(ours.publicKey, longer, *signature));

    QByteArray badSignature = *signature;
    badSignature[0] ^= 1;
    EXPECT_FALSE(Ed::verifyFile(ours.publicKey, archive, badSignature));
    // A signature is 64 bytes; one byte fewer is refused.
    EXPECT_FALSE(Ed::verifyFile(ours.publicKey, archive, signature->left(63)));
    EXPECT_FALSE(Ed::verifyFile(QByteArray(32, '\0'), archive, *signature));
    EXPECT_FALSE(Ed::verifyFile({}, archive, *signature));
    EXPECT_FALSE(Ed::verifyFile(ours.publicKey, dir.filePath(QStringLiteral("missing")), *signature));
    EXPECT_FALSE(Ed::signFile(ours.privateKey, dir.filePath(QStringLiteral("missing"))));
}

TEST(Ed25519, FingerprintNamesTheKey)
{
    const Ed::KeyPair a = Ed::generate();
    const Ed::KeyPair b = Ed::generate();
    EXPECT_EQ(Ed::fingerprint(a.publicKey).size(), 64);
    EXPECT_EQ(Ed::fingerprint(a.publicKey), Ed::fingerprint(a.publicKey));
    EXPECT_NE(Ed::fingerprint(a.publicKey), Ed::fingerprint(b.publicKey));
}

TEST(Ed25519, DetachedSignatureFileReadsBackAndRefusesMalformedOnes)
{
    // The signature bytes are arbitrary: reading back checks the form, not whether the signature
    // matches a file.
    const Ed::Detached d { QStringLiteral("ab12"), QByteArray(64, '\x07') };
    const auto back = Ed::Detached::fromJson(d.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->team, d.team);
    EXPECT_EQ(back->signature, d.signature);

    struct Case {
        const char* name;
        QByteArray body;
    };
    // A well-formed signature, so that the team cases fail on the team alone. The short one is
    // valid Base64 too, but decodes to 63 bytes.
    const QByteArray sig64 = QByteArray(64, 'a').toBase64();
    const std::vector<Case> cases {
        { "empty", "" },
        { "not JSON", "team ab12" },
        { "no team", "{\"signature\":\"" + sig64 + "\"}" },
        { "team not text", "{\"team\":1,\"signature\":\"" + sig64 + "\"}" },
        { "short signature", "{\"team\":\"a\",\"signature\":\"" + QByteArray(63, 'a').toBase64() + "\"}" },
        { "not Base64", "{\"team\":\"a\",\"signature\":\"!!!!\"}" },
        { "array", "[]" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Ed::Detached::fromJson(c.body));
    }
}
