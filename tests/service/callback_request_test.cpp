/*
 * Tests how a CallbackRequest survives the trip through JSON, which objects fromJson refuses, and
 * how kind() follows from the hosts. The cases are tables, and a failure names its row or hosts.
 */
#include "platform/wire_json.h"
#include "service/callback_request.h"

#include <gtest/gtest.h>

namespace {

std::optional<CallbackRequest> decode(const char* json)
{
    // The dereference needs text that parses as a JSON object, so the cases may be wrong in their
    // fields but not in their syntax.
    return CallbackRequest::fromJson(*wirejson::parseObject(QByteArray(json)));
}

TEST(CallbackRequest, RoundTripsAndReadsStrictly)
{
    // A quarter of a second is exact in a double, so equality also shows that the fraction is
    // kept.
    const CallbackRequest r { "6F9619FF-8B86-D011-B42D-00C04FC964FF", { "192.168.1.4", "fd00::4" }, 8460,
        1.7e9 + 0.25 };
    EXPECT_EQ(CallbackRequest::fromJson(r.toJson()), r);

    struct Case {
        const char* name;
        const char* json;
        bool reads;
    };
    // The ports pin both ends of the range: 0 and 65535 are read, -1 and 65536 are not.
    const Case cases[] = {
        { "all four", R"({"share":"x","hosts":[],"port":0,"at":1})", true },
        { "unknown keys ignored", R"({"share":"x","hosts":["@done"],"port":65535,"at":1.5,"more":1})", true },
        { "no at", R"({"share":"x","hosts":[],"port":1})", false },
        { "no hosts", R"({"share":"x","port":1,"at":1})", false },
        { "port too large", R"({"share":"x","hosts":[],"port":65536,"at":1})", false },
        { "negative port", R"({"share":"x","hosts":[],"port":-1,"at":1})", false },
        { "fractional port", R"({"share":"x","hosts":[],"port":80.5,"at":1})", false },
        { "host not text", R"({"share":"x","hosts":[1],"port":1,"at":1})", false },
        { "share null", R"({"share":null,"hosts":[],"port":1,"at":1})", false },
        { "at as text", R"({"share":"x","hosts":[],"port":1,"at":"1"})", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.json).has_value(), c.reads);
    }
}

TEST(CallbackRequest, KindFollowsTheFirstHost)
{
    using K = CallbackRequest::Kind;
    // The first host must match "@done" as a whole, so "@donex" is only a notice. In second place
    // "@done" has no effect, and an empty list is plain.
    const std::pair<QStringList, K> cases[] = { { { "@done", "x" }, K::done }, { { "@slots" }, K::notice },
        { { "@donex" }, K::notice }, { { "10.0.0.2", "@done" }, K::plain }, { {}, K::plain } };
    for (const auto& [hosts, kind] : cases)
        EXPECT_EQ((CallbackRequest { "s", hosts, 0, 0 }.kind()), kind) << hosts.join(",").toStdString();
}

} // namespace
