/*
 * Converts between C++ values and strict compact JSON. Parsed text passes through one shared
 * helper, after which its outer shape is checked, while CompactReader walks a byte range itself
 * and moves its position only once a whole token has matched. JsonWriter gathers values into one
 * object and keeps a flag for numbers it could not represent. JsonReader looks a key up, runs a
 * converter that yields none for a wrong type, and keeps the first failure. Getters carry on after
 * a failure with empty values, so results count only once ok() has been checked.
 */
#include "wire_json.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <charconv>
#include <cmath>

namespace wirejson {

QJsonValue date(platform::Date d)
{
    return QJsonValue(d.seconds);
}

QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QJsonValue uuid(const QUuid& id)
{
    return QJsonValue(uuidText(id));
}

QJsonValue int64(qint64 v)
{
    // Passed on as an integer: by way of a double, 9007199254740993 would turn into
    // 9007199254740992.
    return QJsonValue(v);
}

QJsonValue bytes(const QByteArray& b)
{
    return QJsonValue(QString::fromLatin1(b.toBase64()));
}

QByteArray encode(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray encode(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

namespace {
std::optional<QJsonDocument> parse(const QByteArray& text, QString* error)
{
    QJsonParseError e;
    QJsonDocument doc = QJsonDocument::fromJson(text, &e);
    if (e.error != QJsonParseError::NoError) {
        if (error)
            *error = e.errorString();
        return std::nullopt;
    }
    return doc;
}
} // namespace

std::optional<QJsonObject> parseObject(const QByteArray& text, QString* error)
{
    auto doc = parse(text, error);
    if (!doc)
        return std::nullopt;
    // Valid JSON can still have the wrong shape: [] parses without error and is turned away here.
    if (!doc->isObject()) {
        if (error)
            *error = QStringLiteral("expected a JSON object");
        return std::nullopt;
    }
    return doc->object();
}

std::optional<QJsonArray> parseArray(const QByteArray& text, QString* error)
{
    auto doc = parse(text, error);
    if (!doc)
        return std::nullopt;
    if (!doc->isArray()) {
        if (error)
            *error = QStringLiteral("expected a JSON array");
        return std::nullopt;
    }
    return doc->array();
}

bool CompactReader::take(std::string_view token)
{
    // The length is compared first, so the view built from at_ cannot reach past the end. On a
    // mismatch nothing is consumed and the caller can try another token.
    if (end_ - at_ < qsizetype(token.size()) || std::string_view(at_, token.size()) != token)
        return false;
    at_ += token.size();
    return true;
}

std::optional<QByteArrayView> CompactReader::plainString()
{
    if (at_ == end_ || *at_ != '"')
        return std::nullopt;
    const char* p = at_ + 1;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, compare
    // below 0x20 and end the string early.
    while (p < end_ && *p != '"' && *p != '\\' && uchar(*p) >= 0x20)
        ++p;
    // Of the possible stops only a closing quote is accepted. A backslash, a control character or
    // the end of the text gives none, with at_ still on the opening quote.
    if (p >= end_ || *p != '"')
        return std::nullopt;
    // The view points into the caller's text and is valid only as long as that is. For "ab" with
    // its quotes, p stops 3 past at_, so the length is 3 - 1 = 2; two quotes alone give an empty
    // view, not none.
    const QByteArrayView bytes(at_ + 1, p - at_ - 1);
    at_ = p + 1;
    return bytes;
}

// A JSON number's text: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
const char* CompactReader::numberEnd(bool* whole) const
{
    const char* p = at_;
    *whole = true;
    const auto digits = [&] {
        const char* from = p;
        while (p < end_ && *p >= '0' && *p <= '9')
            ++p;
        return p - from;
    };
    if (p < end_ && *p == '-')
        ++p;
    const char* first = p;
    const auto n = digits();
    // A leading zero must stand alone: 0 and -0.5 pass with one digit counted, while 012 counts
    // three digits starting with 0 and is refused.
    if (n == 0 || (n > 1 && *first == '0'))
        return nullptr;
    if (p < end_ && *p == '.') {
        ++p;
        *whole = false;
        if (digits() == 0)
            return nullptr;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        *whole = false;
        if (p < end_ && (*p == '+' || *p == '-'))
            ++p;
        if (digits() == 0)
            return nullptr;
    }
    return p;
}

bool CompactReader::number(double* out)
{
    bool whole = false;
    const char* e = numberEnd(&whole);
    if (!e)
        return false;
    // from_chars alone would also take forms such as inf or 01, so numberEnd fixes the extent by
    // JSON's grammar first and the conversion must then use up exactly that text. A number too
    // large for a double, such as 1e999, fails and leaves at_ where it was.
    const auto [ptr, ec] = std::from_chars(at_, e, *out);
    if (ec != std::errc() || ptr != e || !std::isfinite(*out))
        return false;
    at_ = e;
    return true;
}

bool CompactReader::integer(qint64* out)
{
    bool whole = false;
    const char* e = numberEnd(&whole);
    if (!e || !whole)
        return false;
    long long v = 0;
    // Going through a local keeps *out untouched on failure. 9223372036854775807 still fits; one
    // more is reported as out of range.
    const auto [ptr, ec] = std::from_chars(at_, e, v);
    if (ec != std::errc() || ptr != e)
        return false;
    *out = qint64(v);
    at_ = e;
    return true;
}

std::optional<qint64> toInt64(const QJsonValue& v)
{
    if (!v.isDouble())
        return std::nullopt;
    // Integer literals that fit 64 bits are kept exact by the parser; anything
    // else arrives as a double and counts only when it is a whole number in range.
    const QVariant raw = v.toVariant();
    if (raw.typeId() == QMetaType::LongLong || raw.typeId() == QMetaType::Int)
        return raw.toLongLong();
    const double d = v.toDouble();
    // The bounds are lopsided because -2^63 is an exact double but 2^63 - 1 is not: it rounds up
    // to 2^63, which no longer fits and whose cast would be undefined. So 1e3 gives 1000, while
    // 1.5 and 9223372036854775808 give none.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return qint64(d);
}

std::optional<QUuid> toUuid(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    const QString s = v.toString();
    // Qt also reads UUIDs in braces, which are 38 characters long; the length check keeps those
    // out.
    if (s.size() != 36)
        return std::nullopt;
    const QUuid id = QUuid::fromString(s);
    // Qt reports unreadable text as a null id, so a null result counts only if the text really
    // spelled out the zeros.
    if (id.isNull() && s != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

std::optional<platform::Date> toDate(const QJsonValue& v)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d))
        return std::nullopt;
    return platform::Date { d };
}

std::optional<QByteArray> toBytes(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    // Without the abort option Qt skips characters that are not Base64 and returns whatever is
    // left. An empty string decodes to an empty array, which is a present value.
    auto r = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r)
        return std::nullopt;
    return *r;
}

} // namespace wirejson

JsonWriter& JsonWriter::put(const char* key, const QString& v)
{
    object_.insert(QLatin1String(key), v);
    return *this;
}

JsonWriter& JsonWriter::put(const char* key, qint64 v)
{
    object_.insert(QLatin1String(key), QJsonValue(v));
    return *this;
}

JsonWriter& JsonWriter::put(const char* key, double v)
{
    // Non-finite numbers have no JSON form: the record fails to encode.
    if (!std::isfinite(v))
        ok_ = false;
    // The value goes in even when it is not finite, and ok_ never returns to true, so ok() has to
    // be asked before object() is used.
    object_.insert(QLatin1String(key), v);
    return *this;
}

JsonWriter& JsonWriter::put(const char* key, bool v)
{
    object_.insert(QLatin1String(key), v);
    return *this;
}

JsonWriter& JsonWriter::put(const char* key, platform::Date v)
{
    // Taking the double overload gives dates its finiteness check too.
    return put(key, v.seconds);
}

JsonWriter& JsonWriter::put(const char* key, const QUuid& v)
{
    object_.insert(QLatin1String(key), wirejson::uuid(v));
    return *this;
}

JsonWriter& JsonWriter::put(const char* key, const QStringList& v)
{
    object_.insert(QLatin1String(key), QJsonArray::fromStringList(v));
    return *this;
}

JsonWriter& JsonWriter::put(const char* key, const QJsonValue& v)
{
    // Qt removes the key when handed an undefined value, so such a put can take away an earlier
    // one.
    object_.insert(QLatin1String(key), v);
    return *this;
}

JsonWriter& JsonWriter::putBytes(const char* key, const QByteArray& v)
{
    object_.insert(QLatin1String(key), wirejson::bytes(v));
    return *this;
}

std::optional<QJsonValue> JsonReader::present(const char* key) const
{
    const auto it = object_.constFind(QLatin1String(key));
    // Null is treated like a missing key, so a required key holding null is reported as missing,
    // not as a wrong type.
    if (it == object_.constEnd() || it->isNull() || it->isUndefined())
        return std::nullopt;
    return *it;
}

QJsonValue JsonReader::required(const char* key)
{
    auto v = present(key);
    if (!v) {
        fail(QStringLiteral("missing \"%1\"").arg(QString::fromUtf8(key)));
        return {};
    }
    return *v;
}

void JsonReader::wrongType(const char* key)
{
    fail(QStringLiteral("wrong type for \"%1\"").arg(QString::fromUtf8(key)));
}

// Every getter pair has one shape: the optional form converts a present value
// and records a wrong type; the required form also records a missing key.
#define KESTROVE_READER_PAIR(Type, name, optName, convert)                                                             \
    std::optional<Type> JsonReader::optName(const char* key)                                                           \
    {                                                                                                                  \
        const auto v = present(key);                                                                                   \
        if (!v)                                                                                                        \
            return std::nullopt;                                                                                       \
        std::optional<Type> out = convert(*v);                                                                         \
        if (!out)                                                                                                      \
            wrongType(key);                                                                                            \
        return out;                                                                                                    \
    }                                                                                                                  \
    Type JsonReader::name(const char* key)                                                                             \
    {                                                                                                                  \
        if (!present(key)) {                                                                                           \
            required(key);                                                                                             \
            return Type {};                                                                                            \
        }                                                                                                              \
        return optName(key).value_or(Type {});                                                                         \
    }

static std::optional<QString> convText(const QJsonValue& v)
{
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}
static std::optional<int> convInt32(const QJsonValue& v)
{
    // Going through toInt64 keeps the rule for whole numbers: 3.0 is read as 3, whereas 2147483648
    // is a whole number but too large for an int and ends up as a wrong type.
    auto i = wirejson::toInt64(v);
    if (!i || *i < INT32_MIN || *i > INT32_MAX)
        return std::nullopt;
    return int(*i);
}
static std::optional<double> convNumber(const QJsonValue& v)
{
    return v.isDouble() ? std::optional(v.toDouble()) : std::nullopt;
}
static std::optional<bool> convFlag(const QJsonValue& v)
{
    return v.isBool() ? std::optional(v.toBool()) : std::nullopt;
}
static std::optional<QStringList> convTexts(const QJsonValue& v)
{
    if (!v.isArray())
        return std::nullopt;
    QStringList out;
    for (const auto& e : v.toArray()) {
        // One element of another type discards the whole list, so a caller never sees a shortened
        // one. An empty array is a valid, empty list.
        if (!e.isString())
            return std::nullopt;
        out.append(e.toString());
    }
    return out;
}
static std::optional<QJsonObject> convObject(const QJsonValue& v)
{
    return v.isObject() ? std::optional(v.toObject()) : std::nullopt;
}
static std::optional<QJsonArray> convArray(const QJsonValue& v)
{
    return v.isArray() ? std::optional(v.toArray()) : std::nullopt;
}

// Each converter signals a wrong type by returning none, and the pair turns that into the recorded
// error. For {"n":"5"}, both int32("n") and optInt32("n") record a wrong type; the first returns 0
// and the second none. For a missing key only the required form records anything, so an absent
// optional leaves ok() true.
KESTROVE_READER_PAIR(QString, text, optText, convText)
KESTROVE_READER_PAIR(qint64, int64, optInt64, wirejson::toInt64)
KESTROVE_READER_PAIR(int, int32, optInt32, convInt32)
KESTROVE_READER_PAIR(double, number, optNumber, convNumber)
KESTROVE_READER_PAIR(bool, flag, optFlag, convFlag)
KESTROVE_READER_PAIR(platform::Date, date, optDate, wirejson::toDate)
KESTROVE_READER_PAIR(QUuid, uuid, optUuid, wirejson::toUuid)
KESTROVE_READER_PAIR(QByteArray, bytes, optBytes, wirejson::toBytes)
KESTROVE_READER_PAIR(QStringList, texts, optTexts, convTexts)
KESTROVE_READER_PAIR(QJsonObject, object, optObject, convObject)
KESTROVE_READER_PAIR(QJsonArray, array, optArray, convArray)
