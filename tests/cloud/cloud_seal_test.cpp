/*
 * Checks how cloud copies are sealed piece by piece and where each sealed box lies in its part
 * object. One group of tests varies the key, the bytes and the authenticated data and expects open
 * to give back the plaintext or nothing. Another pins the arithmetic for pieces, parts and
 * offsets, including sizes near the 64-bit limit. The last test joins the two: it cuts boxes out
 * of stored part files by pieceSpan and opens each one. Those files depend on goldenPlain, the 'g'
 * key and the golden constants, so changing any of these calls for new files.
 */
#include "cloud/cloud_seal.h"

#include <QByteArray>
#include <QFile>
#include <gtest/gtest.h>

namespace {

// Repeats the seed to 16 bytes, so the same letter gives an equal key on every call and two
// letters give different ones.
SymmetricKey keyFrom(char seed)
{
    return WireCrypto::key(QByteArray(16, seed));
}

// File 1 of the fixture copy: 40 bytes in pieces of 16, two pieces per part.
constexpr qint64 goldenPieceSize = 16;
// With these sizes the 40 bytes split into pieces of 16, 16 and 8: part 0 holds pieces 0 and 1,
// part 1 holds piece 2 alone.
constexpr qint64 goldenPerPart = 2;
constexpr qint64 goldenFile = 1;

// The 40 byte values all differ, even where the sum passes 255 (i = 39 gives 276, kept as 20), so
// pieces joined in the wrong order can't compare equal.
QByteArray goldenPlain()
{
    QByteArray b;
    for (int i = 0; i < 40; ++i)
        b.append(char(i * 7 + 3));
    return b;
}

QString goldenPath(const QString& name)
{
    return QStringLiteral(KESTROVE_CLOUD_GOLDEN_DIR "/") + name;
}

// A file that can't be opened reads as empty, which the golden test then reports as a wrong part
// length.
QByteArray readGolden(const QString& name)
{
    QFile f(goldenPath(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Written once by a run with KESTROVE_WRITE_CLOUD_GOLDEN set, then kept: the
// fixtures show that copies sealed by an earlier build still open.
void writeGoldenParts()
{
    const QByteArray plain = goldenPlain();
    const SymmetricKey key = keyFrom('g');
    const qint64 parts = *CloudSeal::partCount(goldenPieceSize, goldenPerPart, plain.size());
    for (qint64 j = 0; j < parts; ++j) {
        QByteArray object;
        // Boxes are joined with nothing between them. The 3 is the piece count of the 40 bytes and
        // stops the last part early: for j = 1, k runs from 2 to min(4, 3), so one box is written.
        for (qint64 k = j * goldenPerPart; k < std::min((j + 1) * goldenPerPart, qint64(3)); ++k)
            object += *CloudSeal::seal(
                plain.mid(k * goldenPieceSize, goldenPieceSize), key, CloudSeal::aad(goldenFile, k));
        QFile f(goldenPath(QStringLiteral("part-1-%1.ksc").arg(j)));
        // A failed ASSERT here leaves this helper alone; the calling test carries on and reads
        // whatever files exist.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(object);
    }
}

TEST(CloudSeal, RoundTripsAndAddsTwentyEightBytes)
{
    const SymmetricKey key = keyFrom('a');
    for (const QByteArray& plain : { QByteArray(), QByteArray("x"), QByteArray(4'194'304, '\x5a') }) {
        SCOPED_TRACE(plain.size());
        const auto box = CloudSeal::seal(plain, key, CloudSeal::aad(3, 9));
        ASSERT_TRUE(box);
        EXPECT_EQ(box->size(), plain.size() + 28);
        // open returns an optional, and an empty optional equals no QByteArray, so a refusal fails
        // this line even for the empty plaintext.
        EXPECT_EQ(CloudSeal::open(*box, key, CloudSeal::aad(3, 9)), plain);
    }
}

// Equal input must not give equal boxes, so no test can compare a box with fixed bytes; the golden
// test opens stored boxes instead. The equal lengths are what lets pieceSpan work out offsets from
// sizes alone.
TEST(CloudSeal, SealingTwiceGivesDifferentBoxesOfOneLength)
{
    const SymmetricKey key = keyFrom('a');
    const auto a = CloudSeal::seal("same bytes", key, CloudSeal::aad(0, 0));
    const auto b = CloudSeal::seal("same bytes", key, CloudSeal::aad(0, 0));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), b->size());
}

TEST(CloudSeal, AuthenticatedDataIsTheLabelThenFileColonPiece)
{
    // Numbers are plain decimal and the colon keeps pairs apart: file 1, piece 23 gives "1:23",
    // file 12, piece 3 gives "12:3". Stored boxes are bound to this exact text, so any change to
    // it stops them from opening.
    EXPECT_EQ(CloudSeal::aad(0, 0), QByteArray("kestrove-cloud:0:0"));
    EXPECT_EQ(CloudSeal::aad(12, 345), QByteArray("kestrove-cloud:12:345"));
    EXPECT_EQ(CloudSeal::manifestAAD(), QByteArray("kestrove-cloud:manifest"));
    EXPECT_EQ(CloudSeal::manifestAAD().size(), 23);
}

TEST(CloudSeal, BoxOpensOnlyAsWhatItWasSealedFor)
{
    const SymmetricKey key = keyFrom('a');
    const auto box = CloudSeal::seal("piece of file 1", key, CloudSeal::aad(1, 2));
    ASSERT_TRUE(box);
    // Shows that the unchanged box opens; without this, an open that refused everything would pass
    // all the cases below.
    ASSERT_TRUE(CloudSeal::open(*box, key, CloudSeal::aad(1, 2)));

    struct Case {
        const char* name;
        QByteArray box;
        SymmetricKey key;
        QByteArray aad;
    };
    // Each entry departs from the good call in one argument. 27 bytes is one less than the box of
    // an empty plaintext, the shortest there is.
    std::vector<Case> cases {
        { "file and piece swapped", *box, key, CloudSeal::aad(2, 1) },
        { "next piece", *box, key, CloudSeal::aad(1, 3) },
        { "manifest label", *box, key, CloudSeal::manifestAAD() },
        { "another transfer's key", *box, keyFrom('b'), CloudSeal::aad(1, 2) },
        { "27 bytes", box->left(27), key, CloudSeal::aad(1, 2) },
        { "empty", QByteArray(), key, CloudSeal::aad(1, 2) },
        { "tag cut short", box->chopped(1), key, CloudSeal::aad(1, 2) },
    };
    // The plaintext has 15 bytes, so the box has 43 and this adds 344 cases, one for each bit. No
    // byte of the box may be ignored by open.
    for (qsizetype i = 0; i < box->size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            QByteArray flipped = *box;
            flipped[i] = char(flipped[i] ^ (1 << bit));
            cases.push_back({ "flipped bit", flipped, key, CloudSeal::aad(1, 2) });
        }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CloudSeal::open(c.box, c.key, c.aad));
    }
}

TEST(CloudSeal, ManifestBoxNeverOpensAsAPiece)
{
    const SymmetricKey key = keyFrom('a');
    const auto box = CloudSeal::seal("{}", key, CloudSeal::manifestAAD());
    ASSERT_TRUE(box);
    EXPECT_FALSE(CloudSeal::open(*box, key, CloudSeal::aad(0, 0)));
    // The same box opens under its own label, so the refusal above comes from the authenticated
    // data and not from a bad box.
    EXPECT_TRUE(CloudSeal::open(*box, key, CloudSeal::manifestAAD()));
}

TEST(CloudSeal, EmptyPlaintextIsATwentyEightByteBox)
{
    const auto box = CloudSeal::seal({}, keyFrom('a'), CloudSeal::aad(0, 0));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->size(), 28);
    const auto plain = CloudSeal::open(*box, keyFrom('a'), CloudSeal::aad(0, 0));
    // Tests that the optional holds a value: an empty plaintext is a success and must stay
    // distinct from a refusal.
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->isEmpty());
}

TEST(CloudSeal, PiecesLieAtFixedOffsetsOfTheirPart)
{
    using CloudSeal::PieceSpan;
    constexpr qint64 mib4 = 4'194'304;
    struct Case {
        const char* name;
        qint64 pieceSize, perPart, fileSize, piece;
        std::optional<PieceSpan> span;
    };
    // Spans read part, offset, length. Piece 70 with 64 per part is the seventh box of part 1, so
    // six full boxes of 4'194'332 bytes precede it. In the first huge case all pieces share one
    // part, and 28 extra bytes for each push its end past 64 bits; with two per part the same file
    // size is fine.
    const std::vector<Case> cases {
        { "piece 70 with 64 per part", mib4, 64, 100 * mib4, 70, PieceSpan { 1, 6 * 4'194'332, mib4 + 28 } },
        { "first piece", mib4, 64, 10, 0, PieceSpan { 0, 0, 38 } },
        { "short last piece", 16, 2, 40, 2, PieceSpan { 1, 0, 8 + 28 } },
        { "second box of a part", 16, 2, 40, 1, PieceSpan { 0, 44, 44 } },
        { "one piece per part", 16, 1, 40, 2, PieceSpan { 2, 0, 36 } },
        { "file of exactly two pieces", 16, 4, 32, 1, PieceSpan { 0, 44, 44 } },
        { "piece past the end", 16, 2, 40, 3, std::nullopt },
        { "piece of an empty file", 16, 2, 0, 0, std::nullopt },
        { "negative piece", 16, 2, 40, -1, std::nullopt },
        { "zero piece size", 0, 2, 40, 0, std::nullopt },
        { "negative piece size", -16, 2, 40, 0, std::nullopt },
        { "huge piece size", CloudSeal::maxPieceSize + 1, 2, 40, 0, std::nullopt },
        { "zero per part", 16, 0, 40, 0, std::nullopt },
        { "negative per part", 16, -5, 40, 0, std::nullopt },
        { "negative file size", 16, 2, -40, 0, std::nullopt },
        { "huge file, last piece", CloudSeal::maxPieceSize, std::numeric_limits<qint64>::max(),
            std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max() / CloudSeal::maxPieceSize,
            std::nullopt },
        { "huge file, small part", CloudSeal::maxPieceSize, 2, std::numeric_limits<qint64>::max(), 3,
            PieceSpan { 1, CloudSeal::maxPieceSize + 28, CloudSeal::maxPieceSize + 28 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CloudSeal::pieceSpan(c.pieceSize, c.perPart, c.fileSize, c.piece), c.span);
    }
}

TEST(CloudSeal, CountsAndPartLengthsRefuseWhatCannotBe)
{
    EXPECT_EQ(CloudSeal::pieceCount(16, 0), 0);
    EXPECT_EQ(CloudSeal::pieceCount(16, 1), 1);
    EXPECT_EQ(CloudSeal::pieceCount(16, 32), 2);
    EXPECT_EQ(CloudSeal::pieceCount(16, 33), 3);
    // Rounding up by first adding the piece size less one would overflow at this file size.
    EXPECT_EQ(CloudSeal::pieceCount(CloudSeal::maxPieceSize, std::numeric_limits<qint64>::max()),
        std::numeric_limits<qint64>::max() / CloudSeal::maxPieceSize + 1);
    // An empty file has the valid count 0, so impossible arguments need nullopt to be told from
    // it.
    EXPECT_EQ(CloudSeal::pieceCount(0, 32), std::nullopt);
    EXPECT_EQ(CloudSeal::pieceCount(16, -1), std::nullopt);

    EXPECT_EQ(CloudSeal::partCount(16, 2, 0), 0);
    EXPECT_EQ(CloudSeal::partCount(16, 2, 40), 2);
    EXPECT_EQ(CloudSeal::partCount(16, 2, 0), 0);
    EXPECT_EQ(CloudSeal::partCount(16, 0, 40), std::nullopt);

    EXPECT_EQ(CloudSeal::partLength(16, 2, 40, 0), 2 * (16 + 28));
    EXPECT_EQ(CloudSeal::partLength(16, 2, 40, 1), 8 + 28);
    EXPECT_EQ(CloudSeal::partLength(16, 2, 40, 2), std::nullopt);
    EXPECT_EQ(CloudSeal::partLength(16, 2, 40, -1), std::nullopt);
    // 65 pieces at 64 per part leave one full box for part 1.
    EXPECT_EQ(CloudSeal::partLength(4'194'304, 64, 65 * 4'194'304LL, 0), 64 * 4'194'332LL);
    EXPECT_EQ(CloudSeal::partLength(4'194'304, 64, 65 * 4'194'304LL, 1), 4'194'332);
    // The whole of a huge file in one part is more than 64 bits can count.
    EXPECT_EQ(CloudSeal::partLength(
                  CloudSeal::maxPieceSize, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), 0),
        std::nullopt);
}

TEST(CloudSeal, GoldenPartObjectsOpenPieceByPieceAtTheirOffsets)
{
    // With the variable set, the files are rewritten and then read by the same build, so that run
    // says nothing about older copies.
    if (qEnvironmentVariableIsSet("KESTROVE_WRITE_CLOUD_GOLDEN"))
        writeGoldenParts();
    const QByteArray plain = goldenPlain();
    const SymmetricKey key = keyFrom('g');
    const std::vector<QByteArray> parts { readGolden("part-1-0.ksc"), readGolden("part-1-1.ksc") };
    for (qint64 j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(parts[size_t(j)].size(), CloudSeal::partLength(goldenPieceSize, goldenPerPart, plain.size(), j));
    }
    QByteArray opened;
    for (qint64 k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto span = CloudSeal::pieceSpan(goldenPieceSize, goldenPerPart, plain.size(), k);
        ASSERT_TRUE(span);
        const QByteArray& object = parts[size_t(span->part)];
        // mid() clips at the end of the array without complaint, so a short object has to be
        // caught here.
        ASSERT_LE(span->offset + span->length, object.size());
        const QByteArray box = object.mid(span->offset, span->length);
        const auto piece = CloudSeal::open(box, key, CloudSeal::aad(goldenFile, k));
        ASSERT_TRUE(piece);
        // Each box is bound to its own file and piece.
        EXPECT_FALSE(CloudSeal::open(box, key, CloudSeal::aad(0, k)));
        // The modulo keeps the wrong number within the file: piece 2 is tried as piece 0, which
        // exists.
        EXPECT_FALSE(CloudSeal::open(box, key, CloudSeal::aad(goldenFile, (k + 1) % 3)));
        opened += *piece;
    }
    EXPECT_EQ(opened, plain);
}

} // namespace
