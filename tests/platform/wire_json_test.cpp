/*
 * Checks the JSON form of wire records, and the clock that tests can set by hand. JsonWriter
 * gathers values by key and encode makes bytes of its object; parseObject turns bytes back into an
 * object that JsonReader reads key by key. A bad value does not stop the reading: the reader
 * remembers it, and ok() is asked once after the last key.
 */
#include "platform/clock.h"
#include "platform/wire_json.h"

#include <gtest/gtest.h>

TEST(WireJson, IntegersStayExactTo64Bits)
{
    const qint64 big = 9007199254740993LL; // 2^53 + 1: lost by a double
    const QByteArray text = wirejson::encode(JsonWriter().put("n", big).object());
    // A trip through a double would make the last digit a 2.
    EXPECT_EQ(text, QByteArray("{\"n\":9007199254740993}"));
    JsonReader r(*wirejson::parseObject(text));
    EXPECT_EQ(r.int64("n"), big);
    EXPECT_TRUE(r.ok());

    // Both ends of the range matter: 9223372036854775808 without its sign does not fit a qint64,
    // so the sign has to count while parsing.
    JsonReader maxR(*wirejson::parseObject("{\"n\":9223372036854775807,\"m\":-9223372036854775808}"));
    EXPECT_EQ(maxR.int64("n"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(maxR.int64("m"), std::numeric_limits<qint64>::min());
    EXPECT_TRUE(maxR.ok());
}

TEST(WireJson, StrictnessOfRequiredAndOptionalKeys)
{
    struct Case {
        const char* name;
        const char* json;
        bool ok;
    };
    const Case cases[] = {
        { "all present", R"({"t":"x","i":3,"f":true})", true },
        { "missing required", R"({"i":3,"f":true})", false },
        { "null required", R"({"t":null,"i":3,"f":true})", false },
        { "wrong type text", R"({"t":3,"i":3,"f":true})", false },
        { "fraction for integer", R"({"t":"x","i":3.5,"f":true})", false },
        { "integral double accepted", R"({"t":"x","i":3.0,"f":true})", true },
        { "number for flag", R"({"t":"x","i":3,"f":1})", false },
        { "optional wrong type", R"({"t":"x","i":3,"f":true,"o":5})", false },
        { "optional null", R"({"t":"x","i":3,"f":true,"o":null})", true },
        { "unknown key ignored", R"({"t":"x","i":3,"f":true,"zz":[1]})", true },
        { "out of range integer", R"({"t":"x","i":1e30,"f":true})", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonReader r(*wirejson::parseObject(c.json));
        r.text("t");
        // An integer may be written as 3.0 but not as 3.5, and 1e30 is far beyond the 64-bit limit
        // of about 9.2e18.
        r.int64("i");
        r.flag("f");
        // An optional key may be absent or null, but a present value must still have the right
        // type: the 5 fails the record.
        r.optText("o");
        EXPECT_EQ(r.ok(), c.ok) << r.error().toStdString();
    }
}

TEST(WireJson, DatesUuidsAndBytesRoundTrip)
{
    const platform::Date when { 1700000000.123456 };
    const QUuid id = QUuid::createUuid();
    // The length is given because the first byte is zero; without it the array would end there and
    // be empty.
    const QByteArray raw("\x00\x01\xfe\xff", 4);
    const QByteArray text = wirejson::encode(JsonWriter().put("d", when).put("u", id).putBytes("b", raw).object());
    EXPECT_TRUE(text.contains(wirejson::uuidText(id).toLatin1()));
    EXPECT_EQ(wirejson::uuidText(id), wirejson::uuidText(id).toUpper());

    JsonReader r(*wirejson::parseObject(text));
    EXPECT_EQ(r.date("d"), when);
    EXPECT_EQ(r.uuid("u"), id);
    EXPECT_EQ(r.bytes("b"), raw);
    EXPECT_TRUE(r.ok());

    // Ids are written in upper case, but lower case is accepted when reading.
    JsonReader lower(*wirejson::parseObject(R"({"u":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})"));
    EXPECT_EQ(lower.uuid("u"), QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
    // QUuid itself would parse an id in braces, so the refusal has to come from the reader.
    JsonReader bad(*wirejson::parseObject(R"({"u":"{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}"})"));
    bad.uuid("u");
    EXPECT_FALSE(bad.ok());
}

TEST(WireJson, NonFiniteNumbersFailTheRecord)
{
    JsonWriter w;
    // JSON has no number for infinity, so the writer marks itself failed and the caller has to ask
    // ok().
    w.put("rate", std::numeric_limits<double>::infinity());
    EXPECT_FALSE(w.ok());
}

TEST(Clock, ManualTimeStepsWithoutSleeping)
{
    platform::Clock::setManual(platform::Date { 1000 });
    platform::Clock::advance(25.5);
    EXPECT_EQ(platform::Clock::now(), platform::Date { 1025.5 });
    // The manual time holds for the whole process, so the test must hand the clock back to the
    // system.
    platform::Clock::useSystem();
    EXPECT_GT(platform::Clock::now().seconds, 1.7e9);
}
