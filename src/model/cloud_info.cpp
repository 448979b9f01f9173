/*
 * Carries the same five keys to JSON and back, rejecting failed reads; an unknown provider text
 * still passes and shows only in provider().
 */
#include "cloud_info.h"

#include "platform/wire_json.h"

QJsonObject CloudInfo::toJson() const
{
    return JsonWriter().put("v", v).put("m", m).put("x", x).put("z", z).put("a", a).object();
}

std::optional<CloudInfo> CloudInfo::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    CloudInfo c;
    c.v = r.text("v");
    c.m = r.text("m");
    c.x = r.number("x");
    c.z = r.int64("z");
    c.a = r.optFlag("a");
    if (!r.ok())
        return std::nullopt;
    return c;
}
