/*
 * Checks the JSON form of a ReceiveBox and its equality. One golden record and the same box built
 * by hand in expected() are compared in both directions; the other tests change single keys of
 * that record to see which are optional and which make fromJson refuse the whole box.
 */
#include "model/receive_box.h"
#include "platform/wire_json.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

// Every key is present, the optional ones too. The half second in "created" would be lost if dates
// were read as whole numbers.
const QByteArray golden = R"({
  "id": "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "kind": "project", "name": "Annual report",
  "secret": "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=", "linkID": "QRSTUVWXYZ23",
  "primary": "/home/ann/Incoming", "secondary": "/media/backup/Incoming", "created": 1690000000.5,
  "received": 12, "lastReceived": 1700000000, "cloud": "d"
})";

ReceiveBox expected()
{
    ReceiveBox b;
    b.id = QUuid("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
    b.kind = ReceiveBox::Kind::project;
    b.name = "Annual report";
    b.secret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
    b.linkID = "QRSTUVWXYZ23";
    b.primary = "/home/ann/Incoming";
    b.secondary = "/media/backup/Incoming";
    b.created = platform::Date { 1690000000.5 };
    b.received = 12;
    b.lastReceived = platform::Date { 1700000000 };
    b.cloud = CloudProvider::dropbox;
    return b;
}

} // namespace

TEST(ReceiveBox, GoldenRecordRoundTrips)
{
    const auto b = ReceiveBox::fromJson(*wirejson::parseObject(golden));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, expected());
    // Compared as parsed objects, so spacing and the order of keys do not matter.
    EXPECT_EQ(b->toJson(), *wirejson::parseObject(golden));
}

TEST(ReceiveBox, OptionalFieldsMayBeMissingOrNull)
{
    QJsonObject o = *wirejson::parseObject(golden);
    o.remove("secondary");
    o.remove("lastReceived");
    o.insert("cloud", QJsonValue::Null);
    const auto b = ReceiveBox::fromJson(o);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->secondary || b->lastReceived || b->cloud);
    // The golden record has 11 keys. The two removed and the null one are not written back, which
    // leaves 8: an absent value is left out, not written as null.
    EXPECT_EQ(b->toJson().keys().size(), 8);
    EXPECT_EQ(ReceiveBox::fromJson(b->toJson()), b);
}

TEST(ReceiveBox, RefusesMissingRequiredKeysAndBadValues)
{
    const QJsonObject good = *wirejson::parseObject(golden);
    for (const char* key : { "id", "kind", "name", "secret", "linkID", "primary", "created", "received" }) {
        SCOPED_TRACE(key);
        // A fresh copy each round, so that exactly one key is missing.
        QJsonObject o = good;
        o.remove(key);
        EXPECT_FALSE(ReceiveBox::fromJson(o));
    }
    struct Case {
        const char* name;
        const char* key;
        QJsonValue value;
    };
    // Text is not converted to a number, and an unknown provider refuses the record although a
    // null or missing one is fine.
    const Case cases[] = {
        { "kind with a capital", "kind", "Permanent" },
        { "kind unknown", "kind", "drop" },
        { "cloud of no provider", "cloud", "x" },
        { "received as text", "received", "12" },
        { "created as text", "created", "yesterday" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject o = good;
        o.insert(c.key, c.value);
        EXPECT_FALSE(ReceiveBox::fromJson(o));
    }
    // The lower-case spelling is accepted, so the capital alone made "Permanent" fail above.
    QJsonObject permanent = good;
    permanent.insert("kind", "permanent");
    ASSERT_TRUE(ReceiveBox::fromJson(permanent));
    EXPECT_EQ(ReceiveBox::fromJson(permanent)->kind, ReceiveBox::Kind::permanent);
}

TEST(ReceiveBox, LinksDifferingOnlyInReceivedAreUnequal)
{
    const ReceiveBox a = expected();
    ReceiveBox b = a;
    EXPECT_EQ(qHash(a), qHash(b));
    b.received += 1;
    EXPECT_NE(a, b);
    // The box a and the new expected() are equal and share one place in the set; b takes the
    // other.
    EXPECT_EQ((QSet<ReceiveBox> { a, b, expected() }).size(), 2);
}
