/*
 * Turns a message into its plaintext bytes and back, and supplies the JSON and diagnostic helpers
 * around that. A header record is first encoded to JSON, then plaintextHead() and plaintext() put
 * the kind and header length in front of it. parse() undoes only this layout and leaves the JSON
 * unchecked, so a parsed message can still fail in decode(), which then logs through
 * reportUndecodable().
 */
#include "wire_message.h"

#include "platform/debug_log.h"

#include <QJsonArray>
#include <QtEndian>
#include <cmath>
#include <cstring>

const char* caseName(WireKind kind)
{
    static constexpr const char* names[] = {
        "hello",
        "manifest",
        "start",
        "queued",
        "request",
        "piece",
        "progress",
        "done",
        "stopped",
        "ping",
        "dialBack",
        "error",
        "syncHello",
        "syncInfo",
        "syncList",
        "syncGet",
        "syncPiece",
        "dropOffer",
        "dropAck",
        "dropHello",
        "syncPair",
    };
    // Kinds count from 1 and the table from 0, so piece (6) reads names[5]. The assertion breaks
    // the build when a kind added after syncPair gets a name here but syncPair stays the upper
    // bound, or the reverse.
    static_assert(std::size(names) == rawValue(WireKind::syncPair));
    return names[rawValue(kind) - 1];
}

namespace wiredetail {

void reportUndecodable(std::string_view type, WireKind kind, const QString& why, const QByteArray& header)
{
    if (!diagnosticsOn())
        return;
    debugLog(QStringLiteral("couldn't read %1 (%2): %3 \u2014 %4")
                 .arg(QString::fromUtf8(type.data(), qsizetype(type.size())), QString::fromLatin1(caseName(kind)), why,
                     QString::fromUtf8(header.left(600))));
}

} // namespace wiredetail

namespace {

// Declared ahead because the array and object overloads call it and it calls them back for nested
// values.
bool holdsNonFinite(const QJsonValue& v);

bool holdsNonFinite(const QJsonArray& a)
{
    for (const auto& e : a)
        if (holdsNonFinite(e))
            return true;
    return false;
}

bool holdsNonFinite(const QJsonObject& o)
{
    for (auto it = o.begin(); it != o.end(); ++it)
        if (holdsNonFinite(it.value()))
            return true;
    return false;
}

bool holdsNonFinite(const QJsonValue& v)
{
    if (v.isDouble())
        return !std::isfinite(v.toDouble());
    if (v.isObject())
        return holdsNonFinite(v.toObject());
    if (v.isArray())
        return holdsNonFinite(v.toArray());
    return false;
}

} // namespace

QByteArray WireMessage::encodeHeader(const QJsonObject& object)
{
    // JSON has no form for infinity or NaN; the JSON writer would silently
    // turn them into null, so such a record is refused as a whole instead.
    if (holdsNonFinite(object))
        return QByteArrayLiteral("{}");
    return wirejson::encode(object);
}

std::array<char, WireMessage::headSize> WireMessage::plaintextHead() const
{
    std::array<char, headSize> head;
    head[0] = char(rawValue(kind));
    // A 300-byte header gives the bytes 00 00 01 2C after the kind.
    qToBigEndian(quint32(header.size()), head.data() + 1);
    return head;
}

QByteArray WireMessage::plaintext() const
{
    QByteArray out;
    out.reserve(plaintextSize());
    const auto head = plaintextHead();
    out.append(head.data(), headSize);
    out.append(header);
    out.append(payload);
    return out;
}

std::optional<WireMessage> WireMessage::parse(QByteArrayView data)
{
    // Guards the reads below: the kind at byte 0 and the length in bytes 1 to 4.
    if (data.size() <= 4)
        return std::nullopt;
    const auto kind = wireKind(quint8(data[0]));
    if (!kind)
        return std::nullopt;
    // Kept unsigned and widened before adding, so a huge length never wraps
    // or reads as negative.
    const quint64 length = qFromBigEndian<quint32>(data.data() + 1);
    // With a length of 10, 15 bytes are enough and leave an empty payload; 14 are refused.
    if (quint64(data.size()) < quint64(headSize) + length)
        return std::nullopt;
    const qsizetype headerEnd = headSize + qsizetype(length);
    return WireMessage(
        *kind, data.sliced(headSize, qsizetype(length)).toByteArray(), data.sliced(headerEnd).toByteArray());
}

QJsonObject ErrorHeader::toJson() const
{
    return JsonWriter().put("message", message).object();
}

std::optional<ErrorHeader> ErrorHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    // The reader goes in by reference, so a problem met by r.text() is known when finishRead()
    // checks it.
    return finishRead(r, ErrorHeader { r.text("message") }, why);
}
