/*
 * Checks that an incoming transfer survives the trip to JSON and back, that damaged records are
 * refused, and that its derived figures, equality and hash behave. The golden text and expected()
 * spell out one and the same record, so a field changed in one must be changed in the other.
 * fresh() gives a record with its optional parts unset, which tests then fill in as needed.
 * Objects with set-like lists go through normalised() before they are compared, because the order
 * of such lists carries no meaning.
 */
#include "model/incoming_transfer.h"
#include "platform/wire_json.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

// The lists under "partial" and "skipped" are deliberately out of order, and the id is in lower
// case, so reading has to cope with both. The times end in .75 and .5, which a double holds
// exactly, so they can be compared for equality.
const QByteArray golden = R"({
  "id": "5a0c7e2b-1d3f-4a6b-9c8d-0e1f2a3b4c5d", "linkID": "7K3QXH9MPR2T", "code": "ks1:eyJ0IjoiIn0",
  "fromName": "Ann Lee", "company": "Lee & Co", "fromEmail": "ann@example.com", "project": "Spring catalogue",
  "details": "All the photos.",
  "files": [{"index": 0, "path": "a.jpg", "size": 5000000}, {"index": 3, "path": "d/e.mov", "size": 9000000}],
  "totalBytes": 14000000, "fileCount": 2, "state": "receiving", "accepted": true,
  "folder": "/home/bo/Downloads/Kestrove/Spring catalogue", "receivedBytes": 6048576,
  "filesDone": [0], "partial": {"3": [2, 0]}, "pieceSize": 524288, "lastHost": "192.168.1.20",
  "queuePosition": 0, "note": "Waiting for Ann.", "warn": true, "hasLogo": false,
  "box": "Permanent Receiving Link", "added": 1700000000.75, "started": 1700000010, "completed": 1700000020.5,
  "viaCloud": "g", "cloudFailed": false, "skipped": [7, 5]
})";

// Built field by field without the JSON reader, so that a mistake in fromJson() cannot hide in the
// value it is compared with.
IncomingTransfer expected()
{
    IncomingTransfer t;
    t.id = QUuid("{5a0c7e2b-1d3f-4a6b-9c8d-0e1f2a3b4c5d}");
    t.linkID = "7K3QXH9MPR2T";
    t.code = "ks1:eyJ0IjoiIn0";
    t.fromName = "Ann Lee";
    t.company = "Lee & Co";
    t.fromEmail = "ann@example.com";
    t.project = "Spring catalogue";
    t.details = "All the photos.";
    t.files = { { 0, "a.jpg", 5000000 }, { 3, "d/e.mov", 9000000 } };
    t.totalBytes = 14000000;
    t.fileCount = 2;
    t.state = IncomingTransfer::State::receiving;
    t.accepted = true;
    t.folder = "/home/bo/Downloads/Kestrove/Spring catalogue";
    t.receivedBytes = 6048576;
    t.filesDone = { 0 };
    // The numbers agree with receivedBytes: file 0 is complete with 5000000 bytes, and two pieces
    // of 524288 from file 3 add 1048576, which gives 6048576.
    t.partial = { { 3, { 0, 2 } } };
    t.pieceSize = 524288;
    t.lastHost = "192.168.1.20";
    t.queuePosition = 0;
    t.note = "Waiting for Ann.";
    t.warn = true;
    t.hasLogo = false;
    t.box = "Permanent Receiving Link";
    t.added = platform::Date { 1700000000.75 };
    t.started = platform::Date { 1700000010 };
    t.completed = platform::Date { 1700000020.5 };
    t.viaCloud = "g";
    t.cloudFailed = false;
    t.skipped = std::set<qint64> { 5, 7 };
    return t;
}

// The id is new on each call, so two calls never give equal records. Tests keep one result and
// compare against that.
IncomingTransfer fresh()
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.code = "ks1:x";
    t.fromName = "Ann";
    t.project = "P";
    t.added = platform::Date { 2 };
    return t;
}

// Sets in JSON are in no particular order: compare them as sets.
QJsonObject normalised(QJsonObject o)
{
    for (const char* key : { "filesDone", "skipped" }) {
        // A missing key stays missing. Adding an empty list here would hide the difference between
        // a key left out and a list written empty.
        if (!o.contains(key))
            continue;
        // Sorting goes by number, so 10 comes after 9 and not before it as it would in text order.
        QVariantList l = o[key].toArray().toVariantList();
        std::sort(
            l.begin(), l.end(), [](const QVariant& a, const QVariant& b) { return a.toLongLong() < b.toLongLong(); });
        o[key] = QJsonArray::fromVariantList(l);
    }
    QJsonObject partial = o["partial"].toObject();
    for (auto it = partial.begin(); it != partial.end(); ++it) {
        QVariantList l = it.value().toArray().toVariantList();
        std::sort(
            l.begin(), l.end(), [](const QVariant& a, const QVariant& b) { return a.toLongLong() < b.toLongLong(); });
        // Writes through the iterator into the local object; the keys stay as they are, so the
        // iteration remains valid.
        it.value() = QJsonArray::fromVariantList(l);
    }
    // toObject() returned a copy, so the sorted lists reach the result only through this
    // assignment.
    o["partial"] = partial;
    return o;
}

} // namespace

TEST(IncomingTransfer, GoldenRecordRoundTrips)
{
    const auto t = IncomingTransfer::fromJson(*wirejson::parseObject(golden));
    // Stops the test here on failure, since the lines below dereference the optional.
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, expected());
    QJsonObject written = t->toJson();
    QJsonObject want = *wirejson::parseObject(golden);
    // The golden id is in lower case but toJson() writes upper case, so the wanted text is
    // adjusted before the comparison.
    want["id"] = "5A0C7E2B-1D3F-4A6B-9C8D-0E1F2A3B4C5D";
    EXPECT_EQ(normalised(written), normalised(want));
}

TEST(IncomingTransfer, PartialIsAnObjectKeyedByDecimalFileIndex)
{
    IncomingTransfer t = fresh();
    t.partial = { { 3, { 0, 2 } } };
    const QJsonObject partial = t.toJson()["partial"].toObject();
    EXPECT_EQ(partial.keys(), QStringList { "3" });
    EXPECT_EQ(partial["3"].toArray().size(), 2);
    QJsonObject o = t.toJson();
    // The pieces are given backwards, as [2, 0], and must still read as the set {0, 2} that t
    // holds.
    o["partial"] = QJsonObject { { "3", QJsonArray { 2, 0 } } };
    EXPECT_EQ(IncomingTransfer::fromJson(o), t);
}

TEST(IncomingTransfer, FreshRecordWithoutOptionalsReadsBackEqual)
{
    const IncomingTransfer t = fresh();
    const QJsonObject o = t.toJson();
    // These are the same thirteen keys that the next test removes one by one. A new optional field
    // must not raise this number when it is unset.
    EXPECT_EQ(o.keys().size(), 13);
    // Empty collections are written out rather than dropped, because fromJson() refuses a record
    // that lacks "partial" or "filesDone".
    EXPECT_EQ(o["partial"], QJsonObject {});
    EXPECT_EQ(o["filesDone"], QJsonArray {});
    EXPECT_EQ(IncomingTransfer::fromJson(o), t);
}

TEST(IncomingTransfer, RefusesMissingRequiredKeysAndBadValues)
{
    const QJsonObject good = *wirejson::parseObject(golden);
    for (const char* key : { "id", "code", "fromName", "project", "files", "totalBytes", "fileCount", "state",
             "accepted", "receivedBytes", "filesDone", "partial", "added" }) {
        SCOPED_TRACE(key);
        // Starts again from the good record in each round, so a refusal can only come from the one
        // key that was removed.
        QJsonObject o = good;
        o.remove(key);
        EXPECT_FALSE(IncomingTransfer::fromJson(o));
    }
    struct Case {
        const char* name;
        const char* key;
        QJsonValue value;
    };
    // Each row spoils one value of a record that is otherwise good. Optional keys are covered too:
    // a "pieceSize" of the wrong type makes the whole record fail instead of reading as absent.
    // The keys "3" and "03" differ as text but both mean file 3, so accepting them would leave two
    // names for one file.
    const Case cases[] = {
        { "state of an outgoing transfer", "state", "sending" },
        { "state in other case", "state", "NeedsAccept" },
        { "partial key not a number", "partial", QJsonObject { { "x", QJsonArray { 1 } } } },
        { "partial key with space", "partial", QJsonObject { { " 3", QJsonArray { 1 } } } },
        { "partial pieces not a list", "partial", QJsonObject { { "3", 1 } } },
        { "partial as array", "partial", QJsonArray {} },
        { "filesDone fractional", "filesDone", QJsonArray { 0.5 } },
        { "final name not text", "finalNames", QJsonObject { { "3", 1 } } },
        { "final names as array", "finalNames", QJsonArray { "a.txt" } },
        { "one file named twice", "finalNames", QJsonObject { { "3", "a.txt" }, { "03", "a 2.txt" } } },
        { "skipped not a list", "skipped", 3 },
        { "accepted as text", "accepted", "true" },
        { "pieceSize as text", "pieceSize", "524288" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject o = good;
        // insert() replaces a key the golden record has and adds one it lacks, such as
        // "finalNames".
        o.insert(c.key, c.value);
        EXPECT_FALSE(IncomingTransfer::fromJson(o));
    }
}

TEST(IncomingTransfer, StatesReadOnlyTheirOwnStrings)
{
    using S = IncomingTransfer::State;
    // Paired with raw by position: all[1] is needsAccept and so is raw[1]. A new state goes into
    // both arrays at the same place, as the loop takes its length from this one alone.
    const S all[] = { S::connecting, S::needsAccept, S::waitingForSender, S::queued, S::receiving, S::done, S::stopped,
        S::failed, S::paused };
    const char* raw[] = { "connecting", "needsAccept", "waitingForSender", "queued", "receiving", "done", "stopped",
        "failed", "paused" };
    for (size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(IncomingTransfer::rawValue(all[i]), raw[i]);
        EXPECT_EQ(IncomingTransfer::stateFromRawValue(raw[i]), all[i]);
    }
    // This string belongs to an outgoing transfer's state, so it must not be accepted here.
    EXPECT_FALSE(IncomingTransfer::stateFromRawValue("cancelled"));
}

TEST(IncomingTransfer, WantedBytesAndFraction)
{
    using S = IncomingTransfer::State;
    // The wanted bytes are the sizes of the files not skipped: leaving out file 2 gives 100 + 200
    // = 300, and 150 received is then 0.5. Receiving 900 of 300 would be 3.0 but is capped at 1.0.
    // With nothing wanted there is no ratio to take, so the state decides: 1.0 when done, 0.0
    // while receiving. Before the file list is known a skip cannot be subtracted, so totalBytes
    // stands at 1000.
    struct Case {
        const char* name;
        bool manifest;
        std::optional<std::set<qint64>> skipped;
        qint64 received;
        S state;
        qint64 wanted;
        double fraction;
    };
    // Files 0, 1, 2 of 100, 200 and 700 bytes; 1000 in all.
    const Case cases[] = {
        { "nothing skipped", true, std::nullopt, 250, S::receiving, 1000, 0.25 },
        { "empty skip set", true, std::set<qint64> {}, 1000, S::receiving, 1000, 1.0 },
        { "one skipped", true, std::set<qint64> { 2 }, 150, S::receiving, 300, 0.5 },
        { "skip of an unknown index", true, std::set<qint64> { 9 }, 0, S::receiving, 1000, 0.0 },
        { "all skipped, done", true, std::set<qint64> { 0, 1, 2 }, 0, S::done, 0, 1.0 },
        { "all skipped, receiving", true, std::set<qint64> { 0, 1, 2 }, 0, S::receiving, 0, 0.0 },
        { "skipped before the manifest", false, std::set<qint64> { 0 }, 500, S::connecting, 1000, 0.5 },
        { "more received than wanted", true, std::set<qint64> { 2 }, 900, S::receiving, 300, 1.0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingTransfer t = fresh();
        t.totalBytes = 1000;
        // Without a manifest the list stays empty while totalBytes is still set, as the connecting
        // case needs.
        if (c.manifest)
            t.files = { { 0, "a", 100 }, { 1, "b", 200 }, { 2, "c", 700 } };
        t.skipped = c.skipped;
        t.receivedBytes = c.received;
        t.state = c.state;
        EXPECT_EQ(t.wantedBytes(), c.wanted);
        EXPECT_DOUBLE_EQ(t.fraction(), c.fraction);
    }
}

TEST(IncomingTransfer, EqualityAndHashCoverSetsAndMaps)
{
    const IncomingTransfer a = expected();
    IncomingTransfer b = a;
    EXPECT_EQ(qHash(a), qHash(b));
    // Changes a set nested inside the map, which shows that equality looks below the map's keys.
    b.partial[3].insert(5);
    EXPECT_NE(a, b);
    IncomingTransfer c = a;
    // No skip set at all must differ from the set {5, 7} in a.
    c.skipped.reset();
    EXPECT_NE(a, c);
    // Four records go in, but expected() equals a, so three remain. This needs equality and hash
    // to agree with each other.
    EXPECT_EQ((QSet<IncomingTransfer> { a, b, c, expected() }).size(), 3);
}

TEST(IncomingTransfer, FinalNamesAreWrittenOnlyWhileSomeArePicked)
{
    IncomingTransfer t = fresh();
    EXPECT_FALSE(t.toJson().contains("finalNames")); // records of older versions look the same
    t.finalNames = { { 3, QStringLiteral("e 2.mov") } };
    const QJsonObject o = t.toJson();
    EXPECT_EQ(o["finalNames"], (QJsonObject { { "3", "e 2.mov" } }));
    EXPECT_EQ(IncomingTransfer::fromJson(o), t);
    IncomingTransfer plain = t;
    plain.finalNames.clear();
    EXPECT_NE(t, plain);
    // Equal hashes would be permitted for unequal records, but this check shows that finalNames
    // takes part in the hash.
    EXPECT_NE(qHash(t), qHash(plain));
}

TEST(IncomingTransfer, EncodedTextIsTheSameDocumentAsToJson)
{
    // The saved state is written from encoded(); it must read back as toJson() does.
    IncomingTransfer big = fresh();
    std::vector<FileEntry> files;
    // The paths hold quotes, a backslash and a non-ASCII letter, so the encoder has to escape them
    // properly. Index 8 gives d1/f "8"\é.txt with size 8000.
    for (qint64 i = 0; i < 3000; ++i)
        files.push_back({ i, QStringLiteral("d%1/f \"%2\"\\é.txt").arg(i % 7).arg(i), i * 1000 });
    big.files = files;
    for (qint64 i = 0; i < 3000; i += 3)
        big.filesDone.insert(i);
    // This is 9223372036854775807, which a double cannot hold exactly, so an encoder that went
    // through floating point would fail the comparison below.
    big.filesDone.insert(std::numeric_limits<qint64>::max());
    big.finalNames = { { 1, QStringLiteral("f 1 (2).txt") } };
    for (const IncomingTransfer& t : { expected(), fresh(), big }) {
        const std::optional<QByteArray> text = t.encoded();
        ASSERT_TRUE(text);
        const auto parsed = wirejson::parseObject(*text);
        // On failure, prints just the first 200 bytes, as the text of the big record is very long.
        ASSERT_TRUE(parsed) << text->left(200).constData();
        EXPECT_EQ(*parsed, t.toJson());
        EXPECT_EQ(IncomingTransfer::fromJson(*parsed), t);
    }
    // A second encoding of the same list, and of a copy sharing it, is the same text.
    const IncomingTransfer copy = big;
    EXPECT_EQ(copy.encoded(), big.encoded());
}

TEST(IncomingTransfer, EncodedRefusesANumberJsonCannotCarry)
{
    IncomingTransfer t = fresh();
    // JSON has no way to write infinity, so encoded() must return no text at all rather than a
    // document that cannot be read back.
    t.started = platform::Date { std::numeric_limits<double>::infinity() };
    EXPECT_FALSE(t.encoded());
}
