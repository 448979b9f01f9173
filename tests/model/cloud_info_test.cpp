/*
 * Checks that cloud details decode from and encode to a JSON object with one-letter keys, and that
 * decoding is strict about which keys are there and what type each has. The tests parse literal
 * JSON, decode it, and compare the result or its re-encoding.
 */
#include "model/cloud_info.h"
#include "platform/wire_json.h"

#include <gtest/gtest.h>

TEST(CloudInfo, GoldenRoundTripsWithOneLetterKeys)
{
    const QByteArray golden = R"({"v":"g","m":"1AbC","x":1701296000.25,"z":4194304,"a":true})";
    const auto info = CloudInfo::fromJson(*wirejson::parseObject(golden));
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (CloudInfo { "g", "1AbC", 1701296000.25, 4194304, true }));
    EXPECT_EQ(info->provider(), CloudProvider::google);
    EXPECT_EQ(info->toJson(), *wirejson::parseObject(golden));
}

TEST(CloudInfo, HostedFlagFalseDiffersFromAbsent)
{
    const auto withFalse = CloudInfo::fromJson(*wirejson::parseObject(R"({"v":"d","m":"m","x":1,"z":2,"a":false})"));
    const auto without = CloudInfo::fromJson(*wirejson::parseObject(R"({"v":"d","m":"m","x":1,"z":2})"));
    ASSERT_TRUE(withFalse && without);
    // An absent "a" decodes to an empty optional, not to false, so the two values differ and
    // encoding leaves the key out again.
    EXPECT_NE(*withFalse, *without);
    EXPECT_FALSE(without->toJson().contains("a"));
}

TEST(CloudInfo, RefusesMissingOrMistypedKeys)
{
    // Each object breaks one rule: the first four lack a required key, the others give x as text,
    // z with a fraction, or a as 1, which is not taken for true.
    const char* cases[] = {
        R"({"m":"m","x":1,"z":2})",
        R"({"v":"g","x":1,"z":2})",
        R"({"v":"g","m":"m","z":2})",
        R"({"v":"g","m":"m","x":1})",
        R"({"v":"g","m":"m","x":"1","z":2})",
        R"({"v":"g","m":"m","x":1,"z":2.5})",
        R"({"v":"g","m":"m","x":1,"z":2,"a":1})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(CloudInfo::fromJson(*wirejson::parseObject(json)));
    }
    // An unknown provider letter still decodes; the receiver just cannot use it.
    const auto unknown = CloudInfo::fromJson(*wirejson::parseObject(R"({"v":"q","m":"m","x":1,"z":2})"));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->provider());
}
