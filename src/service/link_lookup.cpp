/*
 * Fetches the record of a link id and sorts the result into found, expired or offline. The id is
 * checked first, then the reply is awaited, and status, JSON, record and code are tested in turn,
 * the first failure deciding the kind.
 */
#include "link_lookup.h"

#include "platform/wire_json.h"
#include "service/cloud.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

namespace Links {

QJsonObject Entry::toJson() const
{
    return JsonWriter()
        .put("owner", owner)
        .put("code", code)
        .put("from", from)
        .put("title", title)
        .put("updated", updated)
        .put("app", app)
        .object();
}

std::optional<Entry> Entry::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    Entry e;
    e.owner = r.text("owner");
    e.code = r.text("code");
    e.from = r.text("from");
    e.title = r.text("title");
    e.updated = r.number("updated");
    e.app = r.optText("app");
    if (!r.ok())
        return std::nullopt;
    return e;
}

bool plainID(const QString& id)
{
    if (id.isEmpty() || id.size() > 128)
        return false;
    // Compared by code unit, not by letter class, so "é" is refused just as "/" is.
    for (QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-'
            || u == u'_';
        if (!ok)
            return false;
    }
    return true;
}

QCoro::Task<Lookup> lookup(QString linkID)
{
    // An id that could step into another part of the database names no link.
    if (!plainID(linkID))
        co_return Lookup::expired();
    const auto address = Cloud::url(QStringLiteral("links/") + linkID);
    if (!address)
        co_return Lookup::offline();
    // Freed through the event loop on every way out, since the coroutine may be resumed from
    // within one of the reply's own signals.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        Cloud::network().get(QNetworkRequest(*address)), [](QNetworkReply* r) { r->deleteLater(); });
    co_await qCoro(reply.get()).waitForFinished();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The attribute is missing when no HTTP answer came. A 404 counts as offline too, not as
    // expired.
    if (!status.isValid() || status.toInt() != 200)
        co_return Lookup::offline();
    const auto object = wirejson::parseObject(reply->readAll());
    // A body of null, as for a record that does not exist, gives no object and ends as expired.
    const auto entry = object ? Entry::fromJson(*object) : std::nullopt;
    if (!entry)
        co_return Lookup::expired();
    if (auto payload = LinkPayload::fromCode(entry->code))
        co_return Lookup::found(std::move(*payload));
    co_return Lookup::expired();
}

} // namespace Links
