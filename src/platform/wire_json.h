#pragma once

#include "clock.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

// The shared JSON coders: compact JSON, dates as seconds since 1970 (fractions
// kept), UUIDs as upper-case 36-character text (read in either case), raw bytes
// as standard Base64, integers exact to 64 bits. Records build on JsonWriter and
// JsonReader so every record applies the same strictness: a required key that
// is missing or of another type fails the record; a missing or null optional
// key reads as absent; unknown keys are ignored; nothing takes a default.
namespace wirejson {

QJsonValue date(platform::Date d);
QJsonValue uuid(const QUuid& id);
QJsonValue int64(qint64 v);
QJsonValue bytes(const QByteArray& b);
QString uuidText(const QUuid& id);

// Compact UTF-8 JSON text of an object or array.
QByteArray encode(const QJsonObject& o);
QByteArray encode(const QJsonArray& a);

// Parses JSON text; none (with a reason in *error when given) when the text is
// not JSON of that shape.
std::optional<QJsonObject> parseObject(const QByteArray& text, QString* error = nullptr);
std::optional<QJsonArray> parseArray(const QByteArray& text, QString* error = nullptr);

// Exact conversions used by JsonReader, exposed for maps and arrays.
std::optional<qint64> toInt64(const QJsonValue& v);
std::optional<QUuid> toUuid(const QJsonValue& v);
std::optional<platform::Date> toDate(const QJsonValue& v);
std::optional<QByteArray> toBytes(const QJsonValue& v);

// Reads JSON written in exactly one compact form, with nothing between the
// tokens: the few texts that travel with every piece or list a whole folder
// are read this way, and a text in any other form is left to the full
// parser. What this reads, it reads as the parser does.
class CompactReader {
public:
    explicit CompactReader(QByteArrayView text)
        : at_(text.data())
        , end_(text.data() + text.size())
    {
    }
    // Consumes `token` when the text goes on with exactly it.
    bool take(std::string_view token);
    // A string without escapes or control characters: its bytes, not yet
    // checked to be UTF-8.
    std::optional<QByteArrayView> plainString();
    // A finite number.
    bool number(double* out);
    // A number without fraction or exponent that fits 64 bits.
    bool integer(qint64* out);
    bool atEnd() const { return at_ == end_; }

private:
    // Where the JSON number starting here ends; null when none starts here.
    const char* numberEnd(bool* whole) const;

    const char* at_;
    const char* end_;
};

} // namespace wirejson

// Builds one JSON object; optional values are written only when present.
class JsonWriter {
public:
    JsonWriter& put(const char* key, const QString& v);
    JsonWriter& put(const char* key, const char* v) { return put(key, QString::fromUtf8(v)); }
    JsonWriter& put(const char* key, qint64 v);
    JsonWriter& put(const char* key, int v) { return put(key, qint64(v)); }
    JsonWriter& put(const char* key, double v);
    JsonWriter& put(const char* key, bool v);
    JsonWriter& put(const char* key, platform::Date v);
    JsonWriter& put(const char* key, const QUuid& v);
    JsonWriter& put(const char* key, const QStringList& v);
    JsonWriter& put(const char* key, const QJsonValue& v);
    JsonWriter& put(const char* key, const QJsonObject& v) { return put(key, QJsonValue(v)); }
    JsonWriter& put(const char* key, const QJsonArray& v) { return put(key, QJsonValue(v)); }
    JsonWriter& putBytes(const char* key, const QByteArray& v);

    template <typename T> JsonWriter& put(const char* key, const std::optional<T>& v)
    {
        if (v)
            put(key, *v);
        return *this;
    }

    // A list of records that have toJson().
    template <typename T> JsonWriter& putList(const char* key, const std::vector<T>& items)
    {
        QJsonArray a;
        for (const auto& item : items)
            a.append(item.toJson());
        return put(key, a);
    }

    // False when a value could not be written (a non-finite number).
    bool ok() const { return ok_; }
    QJsonObject object() const { return object_; }

private:
    QJsonObject object_;
    bool ok_ = true;
};

// Reads one JSON object strictly. Every getter records the first failure and
// returns an empty value; check ok() once at the end.
class JsonReader {
public:
    explicit JsonReader(const QJsonObject& o)
        : object_(o)
    {
    }

    QString text(const char* key);
    std::optional<QString> optText(const char* key);
    qint64 int64(const char* key);
    std::optional<qint64> optInt64(const char* key);
    int int32(const char* key);
    std::optional<int> optInt32(const char* key);
    double number(const char* key);
    std::optional<double> optNumber(const char* key);
    bool flag(const char* key);
    std::optional<bool> optFlag(const char* key);
    platform::Date date(const char* key);
    std::optional<platform::Date> optDate(const char* key);
    QUuid uuid(const char* key);
    std::optional<QUuid> optUuid(const char* key);
    QByteArray bytes(const char* key);
    std::optional<QByteArray> optBytes(const char* key);
    QStringList texts(const char* key);
    std::optional<QStringList> optTexts(const char* key);
    QJsonObject object(const char* key);
    std::optional<QJsonObject> optObject(const char* key);
    QJsonArray array(const char* key);
    std::optional<QJsonArray> optArray(const char* key);

    // A list of records decoded by T::fromJson (returning std::optional<T>);
    // one unreadable element fails the whole reader.
    template <typename T> std::vector<T> list(const char* key)
    {
        std::vector<T> out;
        const QJsonArray a = array(key);
        out.reserve(size_t(a.size()));
        for (const auto& v : a) {
            std::optional<T> item = v.isObject() ? T::fromJson(v.toObject()) : std::nullopt;
            if (!item) {
                fail(QStringLiteral("unreadable element in \"%1\"").arg(QString::fromUtf8(key)));
                return {};
            }
            out.push_back(std::move(*item));
        }
        return out;
    }

    template <typename T> std::optional<T> optRecord(const char* key)
    {
        const auto o = optObject(key);
        if (!o)
            return std::nullopt;
        auto r = T::fromJson(*o);
        if (!r)
            fail(QStringLiteral("unreadable \"%1\"").arg(QString::fromUtf8(key)));
        return r;
    }

    template <typename T> std::optional<T> record(const char* key)
    {
        auto r = T::fromJson(object(key));
        if (!r)
            fail(QStringLiteral("unreadable \"%1\"").arg(QString::fromUtf8(key)));
        return r;
    }

    void fail(const QString& why)
    {
        if (ok_) {
            ok_ = false;
            error_ = why;
        }
    }
    bool ok() const { return ok_; }
    const QString& error() const { return error_; }
    const QJsonObject& source() const { return object_; }

    // The value under key, or none when missing or null.
    std::optional<QJsonValue> present(const char* key) const;

private:
    QJsonValue required(const char* key);
    void wrongType(const char* key);

    QJsonObject object_;
    bool ok_ = true;
    QString error_;
};
