/*
 * Turns an inbox item into a JSON object and back under the same ten keys, so a key renamed in one
 * direction has to be renamed in the other as well.
 */
#include "inbox_item.h"

#include "platform/wire_json.h"

QJsonObject InboxItem::toJson() const
{
    return JsonWriter()
        .put("link", link)
        .put("from", from)
        .put("company", company)
        .put("project", project)
        .put("details", details)
        .put("bytes", bytes)
        .put("files", files)
        .put("created", created)
        .put("email", email)
        .put("via", via)
        .object();
}

std::optional<InboxItem> InboxItem::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    InboxItem i;
    i.link = r.text("link");
    i.from = r.text("from");
    i.company = r.optText("company");
    i.project = r.text("project");
    i.details = r.optText("details");
    i.bytes = r.int64("bytes");
    i.files = r.int64("files");
    i.created = r.number("created");
    i.email = r.optText("email");
    i.via = r.optText("via");
    // Checked once, after the last field: Inbox::pending deletes the stored item when this gives
    // none.
    if (!r.ok())
        return std::nullopt;
    return i;
}
