/*
 * Converts the transfer headers to and from JSON, and works out where a piece lies in its file.
 * Each fromJson reads through a JsonReader that carries any failure to finishRead, so range checks
 * made along the way report through the same reader. RequestHeader and PieceHeader also have a
 * compact form, built and parsed as plain text without a QJsonObject; its key names must stay
 * equal to those in toJson and fromJson, and its writer and parser must agree byte for byte.
 */
#include "transfer_headers.h"

#include "net/wire_message.h"
#include "platform/wire_json.h"

#include <QJsonArray>
#include <limits>

namespace {

// A required array of integers; one element that is not an integer refuses it.
std::vector<qint64> int64List(JsonReader& r, const char* key)
{
    const QJsonArray a = r.array(key);
    std::vector<qint64> out;
    out.reserve(size_t(a.size()));
    for (const auto& v : a) {
        const auto i = wirejson::toInt64(v);
        if (!i) {
            // The failure recorded in the reader is what tells this empty result from a list that
            // really was empty. For [1, "x", 3] the 1 already read is dropped too.
            r.fail(QStringLiteral("wrong type in \"%1\"").arg(QString::fromUtf8(key)));
            return {};
        }
        out.push_back(*i);
    }
    return out;
}

} // namespace

QJsonObject HelloHeader::toJson() const
{
    return JsonWriter()
        .put("receiverID", receiverID)
        .put("name", name)
        .put("email", email)
        .put("version", version)
        .object();
}

std::optional<HelloHeader> HelloHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    // The reads run left to right and fill the fields by position, so their order must follow the
    // record's declaration. The same holds for the other records built in braces below.
    return finishRead(
        r, HelloHeader { r.uuid("receiverID"), r.text("name"), r.optText("email"), r.int64("version") }, why);
}

qint64 ManifestHeader::totalBytes() const
{
    // Saturates instead of wrapping: a total of the maximum minus 10 plus a file of 20 returns the
    // maximum. The sign of the size that overflowed tells which end was passed, and files after it
    // are not added. No files give 0.
    qint64 total = 0;
    for (const auto& f : files)
        if (__builtin_add_overflow(total, f.size, &total))
            return f.size > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return total;
}

QJsonObject ManifestHeader::toJson() const
{
    JsonWriter w;
    w.put("transferID", transferID)
        .put("fromName", fromName)
        .put("company", company)
        .put("fromEmail", fromEmail)
        .put("project", project)
        .put("details", details)
        .putList("files", files)
        .put("created", created);
    // Without a logo the member is left out altogether; fromJson reads it with optBytes.
    if (logo)
        w.putBytes("logo", *logo);
    return w.object();
}

std::optional<ManifestHeader> ManifestHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r,
        ManifestHeader { r.uuid("transferID"), r.text("fromName"), r.text("company"), r.optText("fromEmail"),
            r.text("project"), r.text("details"), r.list<FileEntry>("files"), r.date("created"), r.optBytes("logo") },
        why);
}

QJsonObject QueuedHeader::toJson() const
{
    return JsonWriter().put("position", position).put("current", current).object();
}

std::optional<QueuedHeader> QueuedHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, QueuedHeader { r.int64("position"), r.optText("current") }, why);
}

QJsonObject RequestHeader::toJson() const
{
    QJsonArray list;
    for (qint64 i : indices)
        list.append(i);
    return JsonWriter().put("file", file).put("indices", list).put("pieceSize", pieceSize).object();
}

std::optional<RequestHeader> RequestHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, RequestHeader { r.int64("file"), int64List(r, "indices"), r.int64("pieceSize") }, why);
}

QByteArray RequestHeader::compactJson() const
{
    QByteArray out;
    // Only an estimate to avoid regrowing. The fixed text takes 35 bytes, leaving 13 for the file
    // number and piece size; 12 for each index hold a comma and 11 digits. Three indices reserve
    // 84 bytes, and longer numbers just make the array grow.
    out.reserve(48 + 12 * qsizetype(indices.size()));
    out += "{\"file\":";
    out += QByteArray::number(file);
    out += ",\"indices\":[";
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i)
            out += ',';
        out += QByteArray::number(indices[i]);
    }
    out += "],\"pieceSize\":";
    out += QByteArray::number(pieceSize);
    out += '}';
    return out;
}

// Accepts exactly the text compactJson writes, such as
// {"file":2,"indices":[0,5],"pieceSize":1024}. Other key orders or an extra member give none,
// which does not mean the text is bad JSON: fromJson may still read it.
std::optional<RequestHeader> RequestHeader::fromCompactJson(QByteArrayView text)
{
    wirejson::CompactReader r(text);
    RequestHeader h;
    if (!r.take("{\"file\":") || !r.integer(&h.file) || !r.take(",\"indices\":["))
        return std::nullopt;
    // An empty list is settled here, because the loop insists on a number first. That also refuses
    // "[1,]": after the comma the next integer read meets "]".
    if (!r.take("]")) {
        do {
            qint64 index = 0;
            if (!r.integer(&index))
                return std::nullopt;
            h.indices.push_back(index);
        } while (r.take(","));
        if (!r.take("]"))
            return std::nullopt;
    }
    if (!r.take(",\"pieceSize\":") || !r.integer(&h.pieceSize) || !r.take("}") || !r.atEnd())
        return std::nullopt;
    return h;
}

// For a file of 2500 bytes in pieces of 1000, index 2 gives offset 2000 and length 500, and index
// 3 gives none. An empty file has no pieces, so even index 0 gives none.
std::optional<PieceSpan> pieceSpan(qint64 fileSize, qint64 pieceSize, qint64 index)
{
    qint64 offset = 0;
    // The order matters: offset is compared only once the multiplication is known not to have
    // overflowed, so a huge index cannot wrap round to a valid place in the file.
    if (fileSize < 0 || pieceSize <= 0 || index < 0 || __builtin_mul_overflow(index, pieceSize, &offset)
        || offset >= fileSize)
        return std::nullopt;
    return PieceSpan { offset, std::min(pieceSize, fileSize - offset) };
}

QJsonObject PieceHeader::toJson() const
{
    return JsonWriter().put("file", file).put("index", index).object();
}

QByteArray PieceHeader::compactJson() const
{
    return "{\"file\":" + QByteArray::number(file) + ",\"index\":" + QByteArray::number(index) + '}';
}

std::optional<PieceHeader> PieceHeader::fromCompactJson(QByteArrayView text)
{
    wirejson::CompactReader r(text);
    PieceHeader h;
    // atEnd refuses text after the closing brace, so a valid start followed by other bytes gives
    // none.
    if (!r.take("{\"file\":") || !r.integer(&h.file) || !r.take(",\"index\":") || !r.integer(&h.index) || !r.take("}")
        || !r.atEnd())
        return std::nullopt;
    return h;
}

std::optional<PieceHeader> PieceHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, PieceHeader { r.int64("file"), r.int64("index") }, why);
}

QJsonObject ProgressHeader::toJson() const
{
    return JsonWriter()
        .put("receivedBytes", receivedBytes)
        .put("totalBytes", totalBytes)
        .put("filesDone", filesDone)
        .put("filesTotal", filesTotal)
        .put("bytesPerSecond", bytesPerSecond)
        .object();
}

std::optional<ProgressHeader> ProgressHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    // Four integers in a row share one type, so the compiler would not notice two of these reads
    // changing places.
    return finishRead(r,
        ProgressHeader { r.int64("receivedBytes"), r.int64("totalBytes"), r.int64("filesDone"), r.int64("filesTotal"),
            r.optNumber("bytesPerSecond") },
        why);
}

QJsonObject StoppedHeader::toJson() const
{
    return JsonWriter().put("bySender", bySender).put("name", name).put("paused", paused).object();
}

std::optional<StoppedHeader> StoppedHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, StoppedHeader { r.flag("bySender"), r.optText("name"), r.optFlag("paused") }, why);
}

QJsonObject PingHeader::toJson() const
{
    return JsonWriter().put("bulk", bulk).put("receiverID", receiverID).object();
}

std::optional<PingHeader> PingHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, PingHeader { r.flag("bulk"), r.optUuid("receiverID") }, why);
}

QJsonObject DialBackHeader::toJson() const
{
    return JsonWriter().put("count", count).put("hosts", hosts).put("port", qint64(port)).object();
}

std::optional<DialBackHeader> DialBackHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    DialBackHeader h { r.int64("count"), r.texts("hosts"), 0 };
    // Read in 64 bits so that a value too large for a port is still visible; narrowed first, 65536
    // would pass as port 0.
    const qint64 port = r.int64("port");
    // Judged only while the reader is still good, so an earlier failure keeps its own reason. Port
    // 0 is accepted.
    if (r.ok() && (port < 0 || port > 65535))
        r.fail(QStringLiteral("\"port\" out of range"));
    // After a failure this may store a wrapped number, such as 4464 for 70000, but the reader has
    // already failed by then.
    h.port = quint16(port);
    return finishRead(r, std::move(h), why);
}

QJsonObject DropOfferHeader::toJson() const
{
    return JsonWriter()
        .put("code", code)
        .put("linkID", linkID)
        .put("from", from)
        .put("project", project)
        .put("bytes", bytes)
        .put("files", files)
        .object();
}

std::optional<DropOfferHeader> DropOfferHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    // code, from and project are read alike, as are bytes and files, so a changed order would mix
    // them up without an error.
    DropOfferHeader h { r.text("code"), r.optText("linkID"), r.text("from"), r.text("project"), r.int64("bytes"),
        r.int64("files") };
    return finishRead(r, std::move(h), why);
}

QJsonObject DropAckHeader::toJson() const
{
    return JsonWriter().put("ok", ok).put("message", message).object();
}

std::optional<DropAckHeader> DropAckHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, DropAckHeader { r.flag("ok"), r.optText("message") }, why);
}
