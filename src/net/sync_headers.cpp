#include "sync_headers.h"

#include "net/wire_message.h"
#include "platform/wire_json.h"

QJsonObject SyncHelloHeader::toJson() const
{
    return JsonWriter().put("peerID", peerID).put("name", name).put("email", email).object();
}

std::optional<SyncHelloHeader> SyncHelloHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, SyncHelloHeader { r.uuid("peerID"), r.text("name"), r.optText("email") }, why);
}

QJsonObject SyncInfoHeader::toJson() const
{
    return JsonWriter()
        .put("name", name)
        .put("readWrite", readWrite)
        .put("hostName", hostName)
        .put("company", company)
        .object();
}

std::optional<SyncInfoHeader> SyncInfoHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(
        r, SyncInfoHeader { r.text("name"), r.flag("readWrite"), r.text("hostName"), r.optText("company") }, why);
}

QJsonObject SyncListHeader::toJson() const
{
    QJsonObject list;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        list.insert(it.key(), it.value().toJson());
    return JsonWriter().put("files", list).object();
}

std::optional<SyncListHeader> SyncListHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    SyncListHeader h;
    const QJsonObject list = r.object("files");
    for (auto it = list.begin(); it != list.end() && r.ok(); ++it) {
        const auto state = it.value().isObject() ? FileState::fromJson(it.value().toObject()) : std::nullopt;
        if (!state)
            r.fail(QStringLiteral("unreadable state of \"%1\"").arg(it.key()));
        else
            h.files.insert(it.key(), *state);
    }
    return finishRead(r, std::move(h), why);
}

QJsonObject SyncGetHeader::toJson() const
{
    return JsonWriter()
        .put("path", path)
        .put("state", state.toJson())
        .put("index", index)
        .put("pieceSize", pieceSize)
        .object();
}

std::optional<SyncGetHeader> SyncGetHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    SyncGetHeader h;
    h.path = r.text("path");
    h.state = r.record<FileState>("state").value_or(FileState {});
    h.index = r.int64("index");
    h.pieceSize = r.int64("pieceSize");
    return finishRead(r, std::move(h), why);
}

QJsonObject SyncPieceHeader::toJson() const
{
    return JsonWriter().put("path", path).put("index", index).put("ok", ok).object();
}

std::optional<SyncPieceHeader> SyncPieceHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, SyncPieceHeader { r.text("path"), r.int64("index"), r.flag("ok") }, why);
}
