/*
 * Checks how CloudCopy converts to and from JSON, when it reports itself ready, how it names its
 * place, and how it compares and hashes. One JSON text and one hand-built value describe the same
 * hosted copy, and the tests hold them against each other in both directions. The refusal test
 * damages that same JSON one key at a time, while the equality test starts from the built value. A
 * change to the stored format therefore has to be made in both fixtures together.
 */
#include "model/cloud_copy.h"
#include "platform/wire_json.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

const QByteArray hostedGolden = R"({
  "provider": "d", "pieceSize": 4194304, "folder": "/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
  "files": [], "parts": [["https://x/1", ""], []], "manifest": "https://x/m",
  "uploadedBytes": 5242880, "uploadedAt": 1700000000.5, "problem": "Upload stalled.",
  "deleted": false, "held": true, "then": "drop", "hostedBy": "Ann",
  "slots": {"m": "https://up/m", "0-0": "https://up/0"}, "slotLocs": {"m": "/Kestrove/m"}, "hostDays": 7
})";

// Must stay field for field in step with hostedGolden. The golden's empty "files" has no line here
// because the default value already matches it.
CloudCopy hostedExpected()
{
    CloudCopy c;
    c.provider = CloudProvider::dropbox;
    c.pieceSize = 4194304;
    c.folder = "/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    // An empty string inside a list and a wholly empty list must both survive decoding, so
    // positions within parts are kept.
    c.parts = std::vector<QStringList> { { "https://x/1", "" }, {} };
    c.manifest = "https://x/m";
    c.uploadedBytes = 5242880;
    // The half second shows that fractions are preserved; .5 is exact in binary, so comparing with
    // equality works.
    c.uploadedAt = platform::Date { 1700000000.5 };
    c.problem = "Upload stalled.";
    c.deleted = false;
    c.held = true;
    c.then = "drop";
    c.hostedBy = "Ann";
    c.uploadSlots = QMap<QString, QString> { { "m", "https://up/m" }, { "0-0", "https://up/0" } };
    c.slotLocs = QMap<QString, QString> { { "m", "/Kestrove/m" } };
    c.hostDays = 7;
    return c;
}

// The text must parse as an object, since the result is dereferenced at once. An empty return
// therefore means fromJson refused the content.
std::optional<CloudCopy> decode(const QByteArray& json)
{
    return CloudCopy::fromJson(*wirejson::parseObject(json));
}

} // namespace

TEST(CloudCopy, GoldenHostedCopyRoundTrips)
{
    const auto c = decode(hostedGolden);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, hostedExpected());
    // Comparing parsed objects rather than text keeps key order and whitespace out of the result.
    EXPECT_EQ(c->toJson(), *wirejson::parseObject(hostedGolden));
    EXPECT_TRUE(c->hosted());
}

TEST(CloudCopy, FreshOwnCopyWritesOnlyItsFiveKeys)
{
    CloudCopy c;
    c.provider = CloudProvider::google;
    c.then = "email";
    // pieceSize and uploadedBytes appear with their defaults though never set, while unset
    // optional fields are left out instead of written as null.
    EXPECT_EQ(c.toJson(),
        *wirejson::parseObject(R"({"provider":"g","pieceSize":4194304,"files":[],"uploadedBytes":0,"then":"email"})"));
    EXPECT_EQ(CloudCopy::fromJson(c.toJson()), c);
}

TEST(CloudCopy, RefusesMissingRequiredKeysAndWrongValues)
{
    const QJsonObject good = *wirejson::parseObject(hostedGolden);
    struct Case {
        const char* name;
        const char* key;
        QJsonValue value; // undefined: remove the key
    };
    const Case cases[] = {
        { "no provider", "provider", QJsonValue::Undefined },
        { "no pieceSize", "pieceSize", QJsonValue::Undefined },
        { "no files although always empty", "files", QJsonValue::Undefined },
        { "no uploadedBytes", "uploadedBytes", QJsonValue::Undefined },
        { "provider of no provider", "provider", "x" },
        { "provider in capitals", "provider", "G" },
        { "slot address not text", "slots", QJsonObject { { "m", 3 } } },
        { "parts not lists of text", "parts", QJsonArray { QJsonArray { 1 } } },
        { "deleted as text", "deleted", "true" },
        { "fractional hostDays", "hostDays", 1.5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh good object, so a refusal can only come from the one key
        // changed.
        QJsonObject o = good;
        if (c.value.isUndefined())
            o.remove(c.key);
        else
            o.insert(c.key, c.value);
        EXPECT_FALSE(CloudCopy::fromJson(o));
    }
    // An explicit null in an optional key is accepted and reads as absent, unlike a value of the
    // wrong type.
    QJsonObject nulls = good;
    nulls.insert("problem", QJsonValue::Null);
    const auto c = CloudCopy::fromJson(nulls);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->problem);
}

TEST(CloudCopy, ReadyNeedsUploadManifestAndNotDeleted)
{
    struct Case {
        const char* name;
        bool uploaded;
        bool manifest;
        // Three states: unset and false both allow ready, and only true blocks it.
        std::optional<bool> deleted;
        bool ready;
    };
    const Case cases[] = {
        { "complete", true, true, std::nullopt, true },
        { "deleted false", true, true, false, true },
        { "deleted", true, true, true, false },
        { "no upload time", false, true, std::nullopt, false },
        { "no manifest", true, false, std::nullopt, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudCopy copy;
        if (c.uploaded)
            copy.uploadedAt = platform::Date { 1 };
        if (c.manifest)
            copy.manifest = "m";
        copy.deleted = c.deleted;
        EXPECT_EQ(copy.ready(), c.ready);
    }
}

TEST(CloudCopy, PlaceNamesTheHostForHostedCopies)
{
    CloudCopy c;
    c.provider = CloudProvider::dropbox;
    EXPECT_EQ(c.place(), "Dropbox");
    c.hostedBy = "Ann";
    EXPECT_EQ(c.place(), "Ann’s Dropbox");
}

TEST(CloudCopy, EqualityAndHashCoverEveryField)
{
    const CloudCopy a = hostedExpected();
    CloudCopy b = a;
    EXPECT_EQ(a, b);
    // Only equal values are checked for equal hashes, because unequal ones may collide.
    EXPECT_EQ(qHash(a), qHash(b));
    b.deleted.reset(); // absent differs from false
    EXPECT_NE(a, b);
    CloudCopy c = a;
    c.slotLocs->insert("0-0", "/Kestrove/0");
    EXPECT_NE(a, c);
    // Four values go in, but a and the fresh hostedExpected() are equal and collapse into one,
    // leaving 3.
    QSet<CloudCopy> set { a, b, c, hostedExpected() };
    EXPECT_EQ(set.size(), 3);
}
