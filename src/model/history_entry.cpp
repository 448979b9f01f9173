/*
 * Converts history records to JSON objects and back. Each fromJson() pulls its members through one
 * JsonReader, which remembers a failure, and asks ok() once at the end, so a missing required
 * member or a wrong type refuses the whole record instead of leaving it half filled.
 */
#include "history_entry.h"

#include "platform/wire_json.h"

QJsonObject HistoryDownload::toJson() const
{
    return JsonWriter().put("name", name).put("at", at).object();
}

std::optional<HistoryDownload> HistoryDownload::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    HistoryDownload d { r.text("name"), r.date("at") };
    if (!r.ok())
        return std::nullopt;
    return d;
}

QJsonObject HistoryEntry::toJson() const
{
    // Member names here must stay the same as those in fromJson(); a required one renamed on one
    // side alone makes stored entries unreadable.
    return JsonWriter()
        .put("id", id)
        .put("sent", sent)
        .put("project", project)
        .put("who", who)
        .put("link", link)
        .put("via", via)
        .put("bytes", bytes)
        .put("files", files)
        .put("created", created)
        .put("completed", completed)
        .putList("downloads", downloads)
        .put("folder", folder)
        .put("cloudUntil", cloudUntil)
        .put("cloudDeleted", cloudDeleted)
        .put("state", state)
        .put("removed", removed)
        .object();
}

std::optional<HistoryEntry> HistoryEntry::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    HistoryEntry e;
    e.id = r.uuid("id");
    e.sent = r.flag("sent");
    e.project = r.text("project");
    e.who = r.text("who");
    e.link = r.optText("link");
    e.via = r.optText("via");
    e.bytes = r.int64("bytes");
    e.files = r.int64("files");
    e.created = r.date("created");
    e.completed = r.optDate("completed");
    e.downloads = r.list<HistoryDownload>("downloads");
    e.folder = r.optText("folder");
    e.cloudUntil = r.optDate("cloudUntil");
    e.cloudDeleted = r.optFlag("cloudDeleted");
    // Kept as plain text and not matched against the known states, so an entry with an unknown
    // state still loads.
    e.state = r.text("state");
    e.removed = r.optDate("removed");
    if (!r.ok())
        return std::nullopt;
    return e;
}
