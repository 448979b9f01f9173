/*
 * Sorts a callback entry by its first host and turns it to and from JSON; reading is all or
 * nothing, so one failure noted by the reader gives no request at all.
 */
#include "callback_request.h"

#include "platform/wire_json.h"

CallbackRequest::Kind CallbackRequest::kind() const
{
    if (hosts.isEmpty() || !hosts.first().startsWith(u'@'))
        return Kind::plain;
    return hosts.first() == QStringLiteral("@done") ? Kind::done : Kind::notice;
}

QJsonObject CallbackRequest::toJson() const
{
    return JsonWriter().put("share", share).put("hosts", hosts).put("port", qint64(port)).put("at", at).object();
}

std::optional<CallbackRequest> CallbackRequest::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    CallbackRequest c;
    c.share = r.text("share");
    c.hosts = r.texts("hosts");
    // Read as 64 bits so the range check sees the real number: 65536 cast straight to quint16
    // would pass as port 0.
    const qint64 port = r.int64("port");
    if (port < 0 || port > 65535)
        r.fail(QStringLiteral("port out of range"));
    c.port = quint16(port);
    c.at = r.number("at");
    if (!r.ok())
        return std::nullopt;
    return c;
}
