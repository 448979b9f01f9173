/*
 * Checks that a payload turned into a "ks1:" code comes back equal, and that decoding is strict
 * about everything that is not a well-formed code. minimal() and full() supply payloads with the
 * fewest and with many more fields set. codeOf() wraps arbitrary JSON bytes in the same outer
 * form, so the refusal cases can carry contents that LinkPayload itself would not write.
 */
#include "model/link_payload.h"
#include "platform/wire_json.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

// Sets just the six required fields. The decoding cases start from this payload and remove or
// replace one key at a time.
LinkPayload minimal()
{
    LinkPayload p;
    p.t = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    p.s = QStringLiteral("c2VjcmV0IGJ5dGVzIGhlcmUh");
    p.h = QStringList { "192.168.1.20", "fd00::20", "203.0.113.9" };
    p.p = 8460;
    p.n = QStringLiteral("Kim Lee");
    p.j = QStringLiteral("Spring shoot");
    return p;
}

LinkPayload full()
{
    LinkPayload p = minimal();
    p.q = 40123;
    p.u = QStringLiteral("uid_123-abc");
    // A random value, so two calls to full() give unequal payloads until this field is copied
    // across.
    p.d = QUuid::createUuid();
    p.c = QStringLiteral("Acme “Studios”");
    // This is 2^53 + 1, the first whole number a double cannot hold, so the round trip fails if
    // the value passes through floating point.
    p.b = 9'007'199'254'740'993LL;
    p.f = 3;
    p.k = QStringLiteral("sync");
    p.rw = false;
    p.o = CloudInfo { "g", "manifest-ref/+=?", 1.7e9 + 0.5, 4'194'304, true };
    p.r = QStringLiteral("d");
    return p;
}

QString codeOf(const QByteArray& json)
{
    return QStringLiteral("ks1:")
        + QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

TEST(LinkPayload, LongCodeRoundTrips)
{
    for (const LinkPayload& p : { minimal(), full() }) {
        const QString code = p.code();
        EXPECT_TRUE(code.startsWith(QStringLiteral("ks1:")));
        // The body after the four-character prefix must use the URL form of Base64 without fill.
        for (QChar bad : { u'=', u'+', u'/' })
            EXPECT_FALSE(code.mid(4).contains(bad)) << code.toStdString();
        EXPECT_EQ(LinkPayload::fromCode(code), p);
    }
    // Only the six required keys when nothing else is set.
    const QJsonObject json = minimal().toJson();
    EXPECT_EQ(json.keys(), (QStringList { "h", "j", "n", "p", "s", "t" }));
    EXPECT_EQ(json.value("t").toString(), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
}

TEST(LinkPayload, EqualityCoversEveryField)
{
    LinkPayload a = full();
    LinkPayload b = full();
    // Evens out the random field, so that the two payloads differ in nothing else.
    b.d = a.d;
    EXPECT_EQ(a, b);
    b.o->a = std::nullopt;
    EXPECT_NE(a, b);
    // Starts again from an equal payload, so the next inequality comes from h alone.
    b = a;
    b.h.append(QStringLiteral("10.0.0.1"));
    EXPECT_NE(a, b);
}

TEST(LinkPayload, LongCodeDecodingIsStrict)
{
    const QString good = minimal().code();
    const QByteArray json = wirejson::encode(minimal().toJson());
    auto without = [&](const char* key) {
        QJsonObject o = minimal().toJson();
        o.remove(QLatin1String(key));
        return codeOf(wirejson::encode(o));
    };
    // Also adds keys that the payload lacks, which is how the unknown and optional keys get in.
    auto with = [&](const char* key, const QJsonValue& v) {
        QJsonObject o = minimal().toJson();
        o.insert(QLatin1String(key), v);
        return codeOf(wirejson::encode(o));
    };
    // A body whose length is a multiple of four can keep its "=" fill.
    QByteArray padded = json;
    // Fill appears when the byte count is not a multiple of three. If it is one, a single added
    // space gives "==" and ends the loop. JSON ignores trailing space, so the payload stays the
    // same.
    while (padded.toBase64().size() % 4 != 0 || !padded.toBase64().endsWith('='))
        padded.append(' ');
    const QString paddedCode
        = QStringLiteral("ks1:") + QString::fromLatin1(padded.toBase64(QByteArray::Base64UrlEncoding));

    struct Case {
        const char* name;
        QString code;
        bool decodes;
    };
    // White space is tolerated around a code but not inside it, and both Base64 alphabets are
    // read. The top port is 65535, so 65536 is refused. Null counts as absent, which is fine for
    // the optional u but fails for the required j.
    const Case cases[] = {
        { "as made", good, true },
        { "spaces and line breaks around", "  \n" + good + "\r\n\t ", true },
        { "still padded with =", paddedCode, true },
        { "prefix in capitals", "KS1:" + good.mid(4), false },
        { "other version", "ks2:" + good.mid(4), false },
        { "no prefix", good.mid(4), false },
        { "prefix only", "ks1:", false },
        { "line break inside", good.left(20) + "\n" + good.mid(20), false },
        { "space inside", good.left(20) + " " + good.mid(20), false },
        { "standard Base64 alphabet with fill", "ks1:" + QString::fromLatin1(json.toBase64()), true },
        { "one character missing", good.left(good.size() - 1), false },
        { "one character too many", good + "A", false },
        { "trailing period from a sentence", good + ".", false },
        { "in angle brackets", "<" + good + ">", false },
        { "in a sentence", "here: " + good, false },
        { "percent-escaped", good.left(10) + "%2D" + good.mid(10), false },
        { "non-ASCII letter", good.left(10) + QString::fromUtf8("é") + good.mid(11), false },
        { "JSON array", codeOf("[1,2]"), false },
        { "not JSON", codeOf("hello"), false },
        { "no j", without("j"), false },
        { "no h", without("h"), false },
        { "no t", without("t"), false },
        { "no s", without("s"), false },
        { "no p", without("p"), false },
        { "no n", without("n"), false },
        { "j null", with("j", QJsonValue::Null), false },
        { "port as text", with("p", "8460"), false },
        { "port above 16 bits", with("p", 65536), false },
        { "mapped port negative", with("q", -1), false },
        { "files fractional", with("f", 1.5), false },
        { "rw as number", with("rw", 1), false },
        { "t not a UUID", with("t", "6F9619FF"), false },
        { "t in lower case", with("t", "6f9619ff-8b86-d011-b42d-00c04fc964ff"), true },
        { "cloud info without manifest", with("o", QJsonObject { { "v", "g" }, { "x", 1.0 }, { "z", 1 } }), false },
        { "optional null reads as absent", with("u", QJsonValue::Null), true },
        { "unknown key ignored", with("zz", "new"), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LinkPayload::fromCode(c.code).has_value(), c.decodes) << c.code.toStdString();
    }
    // The table only asks whether a code decodes, so these two lines also check what was read.
    EXPECT_EQ(LinkPayload::fromCode(with("u", QJsonValue::Null))->u, std::nullopt);
    EXPECT_EQ(LinkPayload::fromCode(paddedCode), minimal());
}

} // namespace
