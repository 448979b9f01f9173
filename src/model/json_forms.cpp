/*
 * Converts sets, maps and lists to JSON values and back. The readers give none for the whole value
 * at the first element of a wrong type, rather than dropping that element; jsonforms::read() turns
 * that none into a failure of its JsonReader. Integer keys are written in decimal and come back
 * through decimalKey(). fileStateMapText() is a second writer for file states that builds the text
 * directly, and gives up where plainKey() or a number rules that out.
 */
#include "json_forms.h"

#include <QLocale>
#include <cmath>

namespace jsonforms {

namespace {

// A key the JSON writer writes as its UTF-8 bytes between quotes: nothing it
// escapes, no unpaired surrogate.
bool plainKey(const QString& key)
{
    const qsizetype n = key.size();
    const QChar* c = key.constData();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = c[i].unicode();
        if (u < 0x20 || u == u'"' || u == u'\\' || u == 0x7f)
            return false;
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= n || !QChar::isLowSurrogate(c[i + 1].unicode()))
                return false;
            // Jumps over the low half just checked, which would otherwise be refused as unpaired
            // on the next round. For the units 0061 D83D DE00, i goes 0, 1, 3 and the key passes.
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            return false;
        }
    }
    return true;
}

} // namespace

QJsonArray intSet(const std::set<qint64>& s)
{
    QJsonArray a;
    for (qint64 i : s)
        a.append(QJsonValue(i));
    return a;
}

QJsonArray intSet(const IndexSet& s)
{
    QJsonArray a;
    for (qint64 i : s)
        a.append(QJsonValue(i));
    return a;
}

std::optional<std::set<qint64>> toIntSet(const QJsonValue& v)
{
    // toArray() gives an empty array for any other type, so without this test a wrong value would
    // pass as an empty set.
    if (!v.isArray())
        return std::nullopt;
    std::set<qint64> out;
    for (const auto& e : v.toArray()) {
        const auto i = wirejson::toInt64(e);
        if (!i)
            return std::nullopt;
        // Order and repeats do not matter: [4,2,4] gives {2,4}.
        out.insert(*i);
    }
    return out;
}

std::optional<qint64> decimalKey(const QString& s)
{
    int start = 0;
    if (!s.isEmpty() && (s[0] == u'+' || s[0] == u'-'))
        start = 1;
    // Refuses an empty key and a lone sign.
    if (s.size() <= start)
        return std::nullopt;
    // Checked by hand because toLongLong() ignores white space around the number, which would let
    // " 7" through.
    for (int i = start; i < s.size(); ++i)
        if (s[i] < u'0' || s[i] > u'9')
            return std::nullopt;
    // Digits alone can still overflow: 9223372036854775808 is one past the largest qint64 and
    // gives none.
    bool ok = false;
    const qint64 n = s.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return n;
}

QJsonObject intSetMap(const std::map<qint64, std::set<qint64>>& m)
{
    QJsonObject o;
    for (const auto& [k, s] : m)
        o.insert(QString::number(k), intSet(s));
    return o;
}

std::optional<std::map<qint64, std::set<qint64>>> toIntSetMap(const QJsonValue& v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    // {"3":[0,1],"03":[1,2]} becomes one entry, 3 with {0,1,2}.
    std::map<qint64, std::set<qint64>> out;
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        const auto key = decimalKey(it.key());
        auto set = toIntSet(it.value());
        if (!key || !set)
            return std::nullopt;
        // "3" and "03" name the same file; their pieces belong together.
        out[*key].merge(*set);
    }
    return out;
}

QJsonObject intTextMap(const std::map<qint64, QString>& m)
{
    QJsonObject o;
    for (const auto& [k, text] : m)
        o.insert(QString::number(k), text);
    return o;
}

std::optional<std::map<qint64, QString>> toIntTextMap(const QJsonValue& v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    // Two texts cannot be merged as sets of pieces can, so a second spelling of a key already read
    // refuses the whole map.
    std::map<qint64, QString> out;
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        const auto key = decimalKey(it.key());
        // "3" and "03" would name the same file twice.
        if (!key || !it.value().isString() || out.count(*key))
            return std::nullopt;
        out[*key] = it.value().toString();
    }
    return out;
}

QJsonObject textMap(const QMap<QString, QString>& m)
{
    QJsonObject o;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

std::optional<QMap<QString, QString>> toTextMap(const QJsonValue& v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    QMap<QString, QString> out;
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        out.insert(it.key(), it.value().toString());
    }
    return out;
}

QJsonObject fileStateMap(const QMap<QString, FileState>& m)
{
    QJsonObject o;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
        o.insert(it.key(), it.value().toJson());
    return o;
}

std::optional<QMap<QString, FileState>> toFileStateMap(const QJsonValue& v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    QMap<QString, FileState> out;
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        // toObject() on another type would hand fromJson() an empty object, so the type is tested
        // first.
        auto s = it.value().isObject() ? FileState::fromJson(it.value().toObject()) : std::nullopt;
        if (!s)
            return std::nullopt;
        out.insert(it.key(), *s);
    }
    return out;
}

QJsonArray textLists(const std::vector<QStringList>& l)
{
    QJsonArray a;
    for (const auto& inner : l)
        a.append(QJsonArray::fromStringList(inner));
    return a;
}

std::optional<std::vector<QStringList>> toTextLists(const QJsonValue& v)
{
    if (!v.isArray())
        return std::nullopt;
    std::vector<QStringList> out;
    for (const auto& e : v.toArray()) {
        if (!e.isArray())
            return std::nullopt;
        QStringList inner;
        for (const auto& s : e.toArray()) {
            if (!s.isString())
                return std::nullopt;
            inner.append(s.toString());
        }
        // Empty inner lists are kept: [["a"],[]] gives two lists.
        out.push_back(inner);
    }
    return out;
}

std::optional<QByteArray> fileStateMapText(const QMap<QString, FileState>& m)
{
    QByteArray out;
    out.reserve(2 + m.size() * 64);
    out.append('{');
    bool first = true;
    for (auto it = m.cbegin(); it != m.cend(); ++it) {
        // The JSON writer writes a whole number of seconds as an integer;
        // beyond 2^53 (no file's time) its form is left to it, as are keys
        // it escapes and numbers it refuses.
        const double mtime = it->mtime;
        // True for infinity as well, and false for NaN, so the isfinite() test below is needed for
        // both. The 2^53 limit also keeps the later cast to qint64 in range.
        const bool whole = std::floor(mtime) == mtime;
        if (!plainKey(it.key()) || !std::isfinite(mtime) || (whole && std::fabs(mtime) >= 9007199254740992.0))
            return std::nullopt;
        if (!first)
            out.append(',');
        first = false;
        out.append('"');
        out.append(it.key().toUtf8());
        // mtime goes before size because QJsonObject keeps its members sorted by name, and the
        // text has to match.
        out.append("\":{\"mtime\":");
        // 12.0 is written as 12 and 12.5 as 12.5; the shortest form has just enough digits to read
        // back as the same double.
        out.append(
            whole ? QByteArray::number(qint64(mtime)) : QByteArray::number(mtime, 'g', QLocale::FloatingPointShortest));
        out.append(",\"size\":");
        out.append(QByteArray::number(it->size));
        out.append('}');
    }
    out.append('}');
    return out;
}

} // namespace jsonforms
