#pragma once

#include "platform/wire_json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <array>
#include <concepts>
#include <optional>
#include <string_view>

// The kinds of message two computers exchange. On the wire a kind is one
// byte, its position in this list counted from 1; the numbers never change.
enum class WireKind : quint8 {
    hello = 1,
    manifest,
    start,
    queued,
    request,
    piece,
    progress,
    done,
    stopped,
    ping,
    dialBack,
    error,
    syncHello,
    syncInfo,
    syncList,
    syncGet,
    syncPiece,
    dropOffer,
    dropAck,
    dropHello,
    // Both sides of a share prove on every link that they are the two
    // computers it was linked between.
    syncPair,
};

// The byte a kind travels as, and the kind of a byte (none outside 1 to 21).
constexpr quint8 rawValue(WireKind kind)
{
    return quint8(kind);
}
constexpr std::optional<WireKind> wireKind(quint8 raw)
{
    if (raw < rawValue(WireKind::hello) || raw > rawValue(WireKind::syncPair))
        return std::nullopt;
    return WireKind(raw);
}
// The kind's own name ("manifest", "syncGet"), for diagnostics.
const char* caseName(WireKind kind);

// A header record: a plain struct that writes itself as one JSON object.
template <typename H>
concept WireHeader = requires(const H& h)
{
    {
        h.toJson()
        } -> std::convertible_to<QJsonObject>;
};

namespace wiredetail {
// The unqualified-as-written name of a type, taken from the compiler's own
// spelling so every header record names itself in diagnostics for free.
template <typename T> constexpr std::string_view typeName()
{
    std::string_view f = __PRETTY_FUNCTION__;
    const auto start = f.find("T = ") + 4;
    const auto end = f.find_first_of(";]", start);
    return f.substr(start, end - start);
}
void reportUndecodable(std::string_view type, WireKind kind, const QString& why, const QByteArray& header);
} // namespace wiredetail

// The one unit of every peer connection: a kind, the UTF-8 JSON text of the
// kind's header record and raw payload bytes (empty but for piece and
// syncPiece). A plain value; moves freely between link threads and main.
//
// Plaintext layout (big-endian): kind byte, header length L (u32), L bytes of
// header, then the payload up to the end; the payload length is not stored.
struct WireMessage {
    WireKind kind = WireKind::hello;
    QByteArray header;
    QByteArray payload;

    WireMessage() = default;
    WireMessage(WireKind kind, QByteArray header, QByteArray payload)
        : kind(kind)
        , header(std::move(header))
        , payload(std::move(payload))
    {
    }

    // Builds a message from a header record. A record that cannot be written
    // (a non-finite number) travels as "{}", which no reader with required
    // keys accepts; building never fails.
    template <WireHeader H>
    WireMessage(WireKind kind, const H& record, QByteArray payload = {})
        : kind(kind)
        , header(encodeHeader(record))
        , payload(std::move(payload))
    {
    }

    // Reads the header as record H; none when it is not valid JSON or not a
    // valid H. The reason goes to the diagnostic log only.
    template <typename H> std::optional<H> decode() const
    {
        if constexpr (requires { H::fromCompactJson(QByteArrayView()); }) {
            if (auto record = H::fromCompactJson(header))
                return record;
        }
        QString why;
        if (auto object = wirejson::parseObject(header, &why)) {
            std::optional<H> record;
            if constexpr (requires { H::fromJson(*object, &why); })
                record = H::fromJson(*object, &why);
            else
                record = H::fromJson(*object);
            if (record)
                return record;
            if (why.isEmpty())
                why = QStringLiteral("the record does not decode");
        }
        wiredetail::reportUndecodable(wiredetail::typeName<H>(), kind, why, header);
        return std::nullopt;
    }

    // The plaintext's length, and its first five bytes (kind and header
    // length), so a sealer can stream the layout without assembling it.
    qsizetype plaintextSize() const { return headSize + header.size() + payload.size(); }
    static constexpr qsizetype headSize = 5;
    std::array<char, headSize> plaintextHead() const;

    // The plaintext layout in one buffer of its exact size.
    QByteArray plaintext() const;
    // The inverse of plaintext(): none for 4 bytes or fewer, a kind byte
    // outside 1 to 21, or a header length running past the data.
    static std::optional<WireMessage> parse(QByteArrayView data);

    // Compact JSON of a header object; "{}" when it holds a non-finite number.
    static QByteArray encodeHeader(const QJsonObject& object);
    template <WireHeader H> static QByteArray encodeHeader(const H& record)
    {
        if constexpr (requires { record.compactJson(); })
            return record.compactJson();
        else
            return encodeHeader(record.toJson());
    }

    friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

// Ends a strict read: the record when the reader met no problem, else none
// with the reader's reason in *why.
template <typename T> std::optional<T> finishRead(const JsonReader& reader, T record, QString* why)
{
    if (reader.ok())
        return record;
    if (why)
        *why = reader.error();
    return std::nullopt;
}

// The header of start, done and dropHello: no fields, written as "{}".
struct EmptyHeader {
    QJsonObject toJson() const { return {}; }
    static std::optional<EmptyHeader> fromJson(const QJsonObject&) { return EmptyHeader {}; }
    friend bool operator==(const EmptyHeader&, const EmptyHeader&) = default;
};

// The header of error: one sentence for the peer's user.
struct ErrorHeader {
    QString message;

    QJsonObject toJson() const;
    static std::optional<ErrorHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const ErrorHeader&, const ErrorHeader&) = default;
};
