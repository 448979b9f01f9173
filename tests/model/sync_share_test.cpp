/*
 * Checks how a SyncShare is turned into JSON and back, and how shares compare and hash. One golden
 * record and the equal object built by hand anchor the tests: most of them copy one of the two,
 * change one thing and see whether the record still loads or still compares equal. Older records
 * without the later optional fields must keep loading.
 */
#include "model/sync_share.h"
#include "platform/wire_json.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

// The times end in .5 or .25 or are whole, which a double holds exactly, so they can be compared
// for equality. The peer's id is in capitals, and the round trip compares it as text, so toJson
// must write capitals as well.
const QByteArray golden = R"({
  "id": "11111111-2222-3333-4444-555555555555", "role": "guest", "readWrite": true, "name": "Shared",
  "secret": "q82fHhMSgCs44nJkJEtXso==", "linkID": "23456789ABCD", "code": "ks1:abc",
  "folder": "/home/bo/Shared", "hostName": "Ann", "company": "Lee & Co", "recipients": [],
  "peerID": "66666666-7777-8888-9999-AAAAAAAAAAAA", "peerName": "Ann", "accepted": true, "paused": false,
  "created": 1700000000.5, "lastSynced": 1700000500.25, "lastHost": "10.0.0.2",
  "local": {"a.txt": {"size": 3, "mtime": 1699999999.5}, "d/é b.txt": {"size": 0, "mtime": 1}},
  "remote": {"a.txt": {"size": 3, "mtime": 1699999999.5}}
})";

SyncShare expected()
{
    SyncShare s;
    s.id = QUuid("{11111111-2222-3333-4444-555555555555}");
    s.role = SyncShare::Role::guest;
    s.readWrite = true;
    s.name = "Shared";
    s.secret = "q82fHhMSgCs44nJkJEtXso==";
    s.linkID = "23456789ABCD";
    s.code = "ks1:abc";
    s.folder = "/home/bo/Shared";
    s.hostName = "Ann";
    s.company = "Lee & Co";
    // Small letters here and capitals in the record: QUuid reads both as the same id.
    s.peerID = QUuid("{66666666-7777-8888-9999-aaaaaaaaaaaa}");
    s.peerName = "Ann";
    s.accepted = true;
    s.paused = false;
    s.created = platform::Date { 1700000000.5 };
    s.lastSynced = platform::Date { 1700000500.25 };
    s.lastHost = "10.0.0.2";
    s.local = { { "a.txt", { 3, 1699999999.5 } }, { QStringLiteral("d/é b.txt"), { 0, 1 } } };
    s.remote = { { "a.txt", { 3, 1699999999.5 } } };
    return s;
}

} // namespace

TEST(SyncShare, GoldenRecordRoundTrips)
{
    const auto s = SyncShare::fromJson(*wirejson::parseObject(golden));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, expected());
    // JSON objects compare by key and value, so the order of the keys does not matter, but an
    // extra or missing key does.
    EXPECT_EQ(s->toJson(), *wirejson::parseObject(golden));
}

TEST(SyncShare, ShareWithoutOptionalsWritesExactlyTheTwelveRequiredKeys)
{
    SyncShare s;
    s.id = QUuid::createUuid();
    s.name = "Shared";
    s.secret = "x";
    s.hostName = "Ann";
    s.created = platform::Date { 5 };
    // An unset optional leaves its key out. Empty recipients and baselines are still written,
    // since fromJson requires those keys.
    const QJsonObject o = s.toJson();
    QStringList keys = o.keys();
    keys.sort();
    EXPECT_EQ(keys,
        (QStringList { "accepted", "created", "hostName", "id", "local", "name", "paused", "readWrite", "recipients",
            "remote", "role", "secret" }));
    // A refused record comes back as an empty optional, which equals no share, so this also checks
    // that the record loads.
    EXPECT_EQ(SyncShare::fromJson(o), s);
}

TEST(SyncShare, RefusesMissingRequiredKeysAndBadValues)
{
    const QJsonObject good = *wirejson::parseObject(golden);
    for (const char* key : { "id", "role", "readWrite", "name", "secret", "hostName", "recipients", "accepted",
             "paused", "created", "local", "remote" }) {
        SCOPED_TRACE(key);
        // A fresh copy each round, so exactly one key is missing at a time.
        QJsonObject o = good;
        o.remove(key);
        EXPECT_FALSE(SyncShare::fromJson(o));
    }
    struct Case {
        const char* name;
        const char* key;
        QJsonValue value;
    };
    // Each value replaces one in a record that otherwise loads. The last case shows that an
    // optional key may be absent but, when present, must be well formed.
    const Case cases[] = {
        { "role with a capital", "role", "Guest" },
        { "baseline entry without mtime", "local", QJsonObject { { "a", QJsonObject { { "size", 1 } } } } },
        { "baseline as array", "remote", QJsonArray {} },
        { "peerID not a UUID", "peerID", "ann" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject o = good;
        o.insert(c.key, c.value);
        EXPECT_FALSE(SyncShare::fromJson(o));
    }
    QJsonObject noLastHost = good;
    noLastHost.remove("lastHost");
    const auto s = SyncShare::fromJson(noLastHost);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->lastHost);
}

TEST(SyncShare, SharesDifferingInOneBaselineTimeAreUnequal)
{
    const SyncShare a = expected();
    SyncShare b = a;
    // QSet finds equal shares through their hash, so equal shares must hash alike.
    EXPECT_EQ(qHash(a), qHash(b));
    b.remote["a.txt"].mtime += 0.25;
    EXPECT_NE(a, b);
    // Three shares go in, but the first and third are equal, which leaves two.
    EXPECT_EQ((QSet<SyncShare> { a, b, expected() }).size(), 2);
}

TEST(SyncShare, TheFolderIdentityIsKeptAndRecordsWithoutOneStillLoad)
{
    SyncShare s = expected();
    // The numbers are the device, the inode and the file system id. The last two are too large for
    // a double to hold exactly, so they are saved as decimal text and not as JSON numbers.
    s.folderID = FolderIdentity { 2049, 0xFFFF'FFFF'FFFF'FFF0ull, 0x1234'5678'9ABC'DEF0ull };
    const QJsonObject o = s.toJson();
    EXPECT_EQ(o.value("folderID").toString(), "2049:18446744073709551600:1311768467463790320");
    EXPECT_EQ(SyncShare::fromJson(o), s);

    // Saved before the identity was kept: loads, with none.
    EXPECT_EQ(SyncShare::fromJson(*wirejson::parseObject(golden)), expected());
    // An identity that does not read is dropped, never the share.
    for (const char* bad : { "", "1:2", "1:2:3:4", "a:2:3", "-1:2:3", "1: 2:3", "99999999999999999999:1:1" }) {
        SCOPED_TRACE(bad);
        // The bad values have too few or too many parts, a letter, a sign, a space, or a number
        // above 18446744073709551615, the largest that 64 bits hold.
        QJsonObject withBad = o;
        withBad.insert("folderID", QString::fromLatin1(bad));
        const auto back = SyncShare::fromJson(withBad);
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->folderID);
    }
}

TEST(SyncShare, AFolderIsTheSameByItsFileSystemIdWhereBothHaveOneElseByItsDevice)
{
    struct Case {
        const char* name;
        FolderIdentity a;
        FolderIdentity b;
        bool same;
    };
    const Case cases[] = {
        { "all equal", { 1, 2, 3 }, { 1, 2, 3 }, true },
        { "device renumbered, same file system", { 1, 2, 3 }, { 9, 2, 3 }, true },
        { "another inode", { 1, 2, 3 }, { 1, 5, 3 }, false },
        { "another volume from the same device node", { 1, 2, 3 }, { 1, 2, 4 }, false },
        { "no file system id: by device", { 1, 2, 0 }, { 1, 2, 0 }, true },
        { "no file system id, another device", { 1, 2, 0 }, { 7, 2, 0 }, false },
        { "one side without a file system id", { 1, 2, 3 }, { 1, 2, 0 }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero as the third number means no file system id. With { 1, 2, 3 } and { 1, 2, 0 } one
        // side lacks it, so the devices decide: 1 equals 1, the same folder. The inode must match
        // either way. Both directions are asked, as the answer may not depend on which side asks.
        EXPECT_EQ(c.a.sameFolder(c.b), c.same);
        EXPECT_EQ(c.b.sameFolder(c.a), c.same);
    }
}

TEST(SyncShare, ThePairSecretIsKeptAndARecordSavedWithoutItStillLoads)
{
    // The golden record was saved before shares kept a pair secret.
    const auto old = SyncShare::fromJson(*wirejson::parseObject(golden));
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->pairSecret);

    SyncShare paired = expected();
    paired.pairSecret = QStringLiteral("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
    const QJsonObject json = paired.toJson();
    EXPECT_EQ(json.value("pairSecret").toString(), *paired.pairSecret);
    const auto back = SyncShare::fromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, paired);
    EXPECT_NE(paired, expected());
    // The two shares differ in the pair secret alone, so different hashes show that it is part of
    // the hash.
    EXPECT_NE(qHash(paired), qHash(expected()));
    // A pair secret that is not text fails the record, as any optional field does.
    QJsonObject wrong = json;
    // Stricter than the folder identity, where a bad value is dropped and the share still loads.
    wrong.insert("pairSecret", 5);
    EXPECT_FALSE(SyncShare::fromJson(wrong));
}
