/*
 * Checks that an outgoing transfer keeps its contents through JSON, refuses damaged records and
 * computes its total and fraction correctly. The golden text and expected() describe the same
 * record and have to be edited together. bare() gives a record without the optional fields, as a
 * base for the smaller tests. The later tests cover the turning of picked files into entries and
 * paths, and how the nested cloud record affects equality.
 */
#include "model/outgoing_transfer.h"
#include "model/picked_file.h"
#include "platform/wire_json.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

// The lists are in the order they must be written in, and the id is already in upper case, so the
// output can be compared directly without sorting or adjusting.
const QByteArray golden = R"({
  "id": "5A0C7E2B-1D3F-4A6B-9C8D-0E1F2A3B4C5D", "linkID": "7K3QXH9MPR2T",
  "secret": "q82fHhMSgCs44nJkJEtXso==", "fromName": "Ann Lee", "company": "Lee & Co",
  "fromEmail": "ann@example.com", "project": "Spring catalogue", "details": "All the photos.",
  "recipients": ["bo@example.com", "cy@example.com"],
  "files": [{"index": 0, "path": "Photos/a.jpg", "size": 1000}, {"index": 1, "path": "b.txt", "size": 0}],
  "paths": ["/home/ann/Photos/a.jpg", "/home/ann/b.txt"],
  "created": 1700000000.125, "state": "sending", "sentBytes": 600, "receiverName": "Bo",
  "completed": 1700000100.5, "paused": false, "notice": "Bo paused the transfer.",
  "dropTo": "ks1:eyJ0IjoiIn0", "dropDelivered": true, "dropName": "Cy",
  "cloud": {"provider": "t", "pieceSize": 4194304, "files": [], "uploadedBytes": 0, "then": "copy"}
})";

OutgoingTransfer expected()
{
    OutgoingTransfer t;
    t.id = QUuid("{5a0c7e2b-1d3f-4a6b-9c8d-0e1f2a3b4c5d}");
    t.linkID = "7K3QXH9MPR2T";
    t.secret = "q82fHhMSgCs44nJkJEtXso==";
    t.fromName = "Ann Lee";
    t.company = "Lee & Co";
    t.fromEmail = "ann@example.com";
    t.project = "Spring catalogue";
    t.details = "All the photos.";
    t.recipients = { "bo@example.com", "cy@example.com" };
    t.files = { { 0, "Photos/a.jpg", 1000 }, { 1, "b.txt", 0 } };
    t.paths = { "/home/ann/Photos/a.jpg", "/home/ann/b.txt" };
    t.created = platform::Date { 1700000000.125 };
    t.state = OutgoingTransfer::State::sending;
    t.sentBytes = 600;
    t.receiverName = "Bo";
    t.completed = platform::Date { 1700000100.5 };
    t.paused = false;
    t.notice = "Bo paused the transfer.";
    t.dropTo = "ks1:eyJ0IjoiIn0";
    t.dropDelivered = true;
    t.dropName = "Cy";
    // Only two members are set. The piece size of 4194304, the empty file list and the zero
    // uploadedBytes in the golden text must therefore equal the defaults of CloudCopy, and a
    // changed default breaks the round trip.
    CloudCopy c;
    c.provider = CloudProvider::test;
    c.then = "copy";
    t.cloud = c;
    return t;
}

// The id is random, so a test has to hold on to one result instead of calling this twice and
// expecting equal records.
OutgoingTransfer bare()
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = "ABCDEFGHJKMN";
    t.secret = "AAAAAAAAAAAAAAAAAAAAAA==";
    t.created = platform::Date { 1 };
    return t;
}

} // namespace

TEST(OutgoingTransfer, GoldenRecordRoundTrips)
{
    const auto t = OutgoingTransfer::fromJson(*wirejson::parseObject(golden));
    // The optional is dereferenced below, so the test cannot go on without a record.
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, expected());
    EXPECT_EQ(t->toJson(), *wirejson::parseObject(golden));
    // UUIDs are written in upper case whatever case they were read in.
    EXPECT_EQ(t->toJson()["id"].toString(), "5A0C7E2B-1D3F-4A6B-9C8D-0E1F2A3B4C5D");
}

TEST(OutgoingTransfer, RecordWithoutOptionalsWritesNoneAndReadsBackEqual)
{
    const OutgoingTransfer t = bare();
    const QJsonObject o = t.toJson();
    // The thirteen required keys are written even when their value is empty, such as company or
    // recipients, because the reader refuses a record that lacks one of them.
    EXPECT_EQ(o.keys().size(), 13);
    for (const char* key : { "fromEmail", "receiverName", "completed", "paused", "notice", "dropTo", "dropDelivered",
             "dropName", "cloud" })
        EXPECT_FALSE(o.contains(key)) << key;
    EXPECT_EQ(OutgoingTransfer::fromJson(o), t);
}

TEST(OutgoingTransfer, RefusesMissingRequiredKeysAndBadValues)
{
    const QJsonObject good = *wirejson::parseObject(golden);
    for (const char* key : { "id", "linkID", "secret", "fromName", "company", "project", "details", "recipients",
             "files", "paths", "created", "state", "sentBytes" }) {
        SCOPED_TRACE(key);
        QJsonObject o = good;
        o.remove(key);
        EXPECT_FALSE(OutgoingTransfer::fromJson(o));
    }
    struct Case {
        const char* name;
        const char* key;
        QJsonValue value;
    };
    // Each value replaces one in a good record. A fault in an optional part counts as well: an
    // incomplete "cloud" object or a "paused" of 0 instead of false makes the whole record
    // unreadable, rather than being dropped.
    const Case cases[] = {
        { "state of an incoming transfer", "state", "needsAccept" },
        { "state in capitals", "state", "Done" },
        { "id not a UUID", "id", "5A0C7E2B" },
        { "created as text", "created", "1700000000" },
        { "sentBytes fractional", "sentBytes", 1.5 },
        { "recipients not texts", "recipients", QJsonArray { 1 } },
        { "file without size", "files", QJsonArray { QJsonObject { { "index", 0 }, { "path", "a" } } } },
        { "cloud unreadable", "cloud", QJsonObject { { "provider", "g" } } },
        { "paused as number", "paused", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject o = good;
        o.insert(c.key, c.value);
        EXPECT_FALSE(OutgoingTransfer::fromJson(o));
    }
}

TEST(OutgoingTransfer, StatesReadOnlyTheirOwnStrings)
{
    using S = OutgoingTransfer::State;
    for (S s : { S::waiting, S::queued, S::sending, S::done, S::cancelled })
        EXPECT_EQ(OutgoingTransfer::stateFromRawValue(OutgoingTransfer::rawValue(s)), s);
    // The loop above would still pass if both directions shared a wrong spelling, so one stored
    // string is pinned down here.
    EXPECT_EQ(OutgoingTransfer::rawValue(S::cancelled), "cancelled");
    // Pausing is held in the separate paused field and is not a state of an outgoing transfer,
    // unlike an incoming one.
    EXPECT_FALSE(OutgoingTransfer::stateFromRawValue("paused"));
}

TEST(OutgoingTransfer, TotalsAndFraction)
{
    using S = OutgoingTransfer::State;
    // The fraction is sent bytes over total: 250 of 300 + 700 gives 0.25. 5000 of 1000 would be
    // 5.0 and is capped at 1.0. A total of zero cannot be divided by, so the state decides, with
    // 1.0 for done and 0.0 for the waiting and sending cases.
    struct Case {
        const char* name;
        std::vector<qint64> sizes;
        qint64 sent;
        S state;
        double fraction;
    };
    const Case cases[] = {
        { "no files, done", {}, 0, S::done, 1.0 },
        { "no files, waiting", {}, 0, S::waiting, 0.0 },
        { "empty files, sending", { 0, 0 }, 0, S::sending, 0.0 },
        { "part way", { 300, 700 }, 250, S::sending, 0.25 },
        { "more sent than total", { 300, 700 }, 5000, S::sending, 1.0 },
        { "all sent, not yet done", { 300, 700 }, 1000, S::sending, 1.0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingTransfer t = bare();
        qint64 total = 0;
        // Adds up the sizes separately from totalBytes(), so the two results can be checked
        // against each other.
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            t.files.push_back({ qint64(i), QString::number(i), c.sizes[i] });
            total += c.sizes[i];
        }
        t.sentBytes = c.sent;
        t.state = c.state;
        EXPECT_EQ(t.totalBytes(), total);
        EXPECT_DOUBLE_EQ(t.fraction(), c.fraction);
    }
}

TEST(OutgoingTransfer, PickedFilesBecomeNumberedEntriesAndPaths)
{
    const std::vector<PickedFile> picked {
        { QUrl::fromLocalFile("/home/ann/Trip/a b.jpg"), "Trip/a b.jpg", 10 },
        { QUrl::fromLocalFile("/home/ann/notes.txt"), "notes.txt", 3 },
    };
    // The id of a picked file is its plain local path, with the space left unescaped.
    EXPECT_EQ(picked[0].id(), "/home/ann/Trip/a b.jpg");
    OutgoingTransfer t = bare();
    // Fills files and paths together in the order of picking, so files[1] and paths[1] describe
    // the same file. The entry keeps the relative path, while paths keeps the full one.
    t.setPicked(picked);
    EXPECT_EQ(t.files, (std::vector<FileEntry> { { 0, "Trip/a b.jpg", 10 }, { 1, "notes.txt", 3 } }));
    EXPECT_EQ(t.paths, (QStringList { "/home/ann/Trip/a b.jpg", "/home/ann/notes.txt" }));
}

TEST(OutgoingTransfer, RecordsDifferingOnlyInCloudAreUnequal)
{
    const OutgoingTransfer a = expected();
    OutgoingTransfer b = a;
    EXPECT_EQ(qHash(a), qHash(b));
    // Changes the cloud part of b alone. The copy has its own, so a still matches expected()
    // further down.
    b.cloud->uploadedBytes = 1;
    EXPECT_NE(a, b);
    OutgoingTransfer c = a;
    // Having no cloud part must also differ from having one.
    c.cloud.reset();
    EXPECT_NE(a, c);
    // expected() equals a, so four records leave three in the set.
    EXPECT_EQ((QSet<OutgoingTransfer> { a, b, c, expected() }).size(), 3);
}
