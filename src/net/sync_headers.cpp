/*
 * Turns the folder-sync header records into JSON objects and back. Each fromJson takes its members
 * through one JsonReader and hands that reader, with the record, to finishRead for the verdict.
 * File lists also have a direct path: message writes the text itself, and read tries readList
 * first, leaving any other form of the text to the JSON reader. The two paths share their key
 * names and structure, so a change to one needs the same change in the other.
 */
#include "sync_headers.h"

#include "model/json_forms.h"
#include "net/wire_message.h"
#include "platform/wire_json.h"

#include <limits>

QJsonObject SyncHelloHeader::toJson() const
{
    return JsonWriter().put("peerID", peerID).put("name", name).put("email", email).put("pair", pair).object();
}

std::optional<SyncHelloHeader> SyncHelloHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    // Braces evaluate left to right and fill the fields by position, so the reads must keep the
    // order in which the record declares its fields.
    return finishRead(
        r, SyncHelloHeader { r.uuid("peerID"), r.text("name"), r.optText("email"), r.optInt32("pair") }, why);
}

QJsonObject SyncPairHeader::toJson() const
{
    return JsonWriter().put("nonce", nonce).put("secret", secret).put("proof", proof).object();
}

std::optional<SyncPairHeader> SyncPairHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, SyncPairHeader { r.optText("nonce"), r.optText("secret"), r.optText("proof") }, why);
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
    // name and hostName are both QString: swapping their reads would still compile and exchange
    // the two values.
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
    // The first failure ends the loop through r.ok(), and one bad entry refuses the whole list
    // rather than dropping out of it.
    for (auto it = list.begin(); it != list.end() && r.ok(); ++it) {
        const auto state = it.value().isObject() ? FileState::fromJson(it.value().toObject()) : std::nullopt;
        if (!state)
            r.fail(QStringLiteral("unreadable state of \"%1\"").arg(it.key()));
        else
            h.files.insert(it.key(), *state);
    }
    return finishRead(r, std::move(h), why);
}

namespace {

// Reads the text of the list written by SyncListHeader::message (and by the
// JSON writer): {"files":{"<path>":{"mtime":<number>,"size":<integer>},...}}
// with nothing between the tokens and no escape in a path. None for
// anything else, which the JSON reader then reads.
std::optional<QMap<QString, FileState>> readList(const QByteArray& text, qsizetype maxFiles, bool* tooMany)
{
    wirejson::CompactReader r(text);
    QMap<QString, FileState> files;
    if (!r.take("{\"files\":{"))
        return std::nullopt;
    // Counts entries, repeated paths included, which the map cannot do because a second insert
    // replaces the first. With "a" listed twice, members is 2 and files.size() is 1, so the last
    // check returns none.
    qsizetype members = 0;
    if (!r.take("}")) {
        do {
            // Tested before the entry is read: with maxFiles 2 a third entry stops here, while a
            // list of exactly 2 has already left the loop. An empty list never enters it and
            // passes even with maxFiles 0.
            if (members == maxFiles) {
                *tooMany = true;
                return std::nullopt;
            }
            const auto keyBytes = r.plainString();
            if (!keyBytes)
                return std::nullopt;
            // fromUtf8 puts a replacement character in place of bad bytes, so encoding the key
            // again gives different bytes. Without that comparison two different bad paths could
            // become one key.
            const QString key = QString::fromUtf8(*keyBytes);
            // Text that is not valid UTF-8 is the JSON reader's to refuse.
            if (key.toUtf8() != *keyBytes)
                return std::nullopt;
            FileState state;
            if (!r.take(":{\"mtime\":") || !r.number(&state.mtime) || !r.take(",\"size\":") || !r.integer(&state.size)
                || !r.take("}"))
                return std::nullopt;
            // The end is only a hint: it makes inserting cheap when paths arrive in ascending
            // order, and the map is correct in any order.
            files.insert(files.constEnd(), key, state);
            ++members;
        } while (r.take(","));
        if (!r.take("}"))
            return std::nullopt;
    }
    // A path named twice is the JSON reader's to settle.
    if (!r.take("}") || !r.atEnd() || files.size() != members)
        return std::nullopt;
    return files;
}

} // namespace

WireMessage SyncListHeader::message(const QMap<QString, FileState>& files)
{
    const std::optional<QByteArray> list = jsonforms::fileStateMapText(files);
    if (!list)
        return WireMessage(WireKind::syncList, SyncListHeader { files });
    return WireMessage(WireKind::syncList, "{\"files\":" + *list + '}', QByteArray());
}

std::optional<SyncListHeader> SyncListHeader::read(const WireMessage& message)
{
    bool tooMany = false;
    return read(message, std::numeric_limits<qsizetype>::max(), &tooMany);
}

std::optional<SyncListHeader> SyncListHeader::read(const WireMessage& message, qsizetype maxFiles, bool* tooMany)
{
    *tooMany = false;
    if (auto files = readList(message.header, maxFiles, tooMany))
        return SyncListHeader { std::move(*files) };
    // readList returns none both for another form and for too many entries; only the flag
    // separates them, and the second must not reach the full parse below.
    if (*tooMany)
        return std::nullopt;
    // Another form of the text: its entries are counted before any is read.
    if (const auto object = wirejson::parseObject(message.header)) {
        // A missing or non-object "files" passes this test and is left to decode.
        const QJsonValue files = object->value(QStringLiteral("files"));
        if (files.isObject() && files.toObject().size() > maxFiles) {
            *tooMany = true;
            return std::nullopt;
        }
    }
    return message.decode<SyncListHeader>();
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
