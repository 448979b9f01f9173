#pragma once

#include "file_state.h"
#include "index_set.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <set>

class JsonReader;

// JSON shapes of the stored records that the shared coders have no getter for:
// sets of integers, integer-keyed maps and text-keyed maps. Readers are as
// strict as JsonReader: a missing required key or any element of the wrong
// type fails the reader.
namespace jsonforms {

QJsonArray intSet(const std::set<qint64>& s);
QJsonArray intSet(const IndexSet& s);
std::optional<std::set<qint64>> toIntSet(const QJsonValue& v);

// A map from integer to set of integers, written as an object whose member
// names are the keys in decimal.
QJsonObject intSetMap(const std::map<qint64, std::set<qint64>>& m);
std::optional<std::map<qint64, std::set<qint64>>> toIntSetMap(const QJsonValue& v);

// A map from integer to text, keyed the same way.
QJsonObject intTextMap(const std::map<qint64, QString>& m);
std::optional<std::map<qint64, QString>> toIntTextMap(const QJsonValue& v);

QJsonObject textMap(const QMap<QString, QString>& m);
std::optional<QMap<QString, QString>> toTextMap(const QJsonValue& v);

QJsonObject fileStateMap(const QMap<QString, FileState>& m);
// The compact text of fileStateMap(m) exactly as the JSON writer writes it,
// put together directly (a map of 100,000 files is some 7 MB of text); none
// when a path or a number needs a form the JSON writer gives it itself.
std::optional<QByteArray> fileStateMapText(const QMap<QString, FileState>& m);
std::optional<QMap<QString, FileState>> toFileStateMap(const QJsonValue& v);

QJsonArray textLists(const std::vector<QStringList>& l);
std::optional<std::vector<QStringList>> toTextLists(const QJsonValue& v);

// Reads key through convert: a missing or null key gives none (and fails the
// reader when required), a value convert refuses fails the reader.
template <typename T, typename Convert>
std::optional<T> read(JsonReader& r, const char* key, bool required, Convert convert);

// The decimal forms an integer map key may take: an optional sign and digits,
// nothing else, within 64 bits.
std::optional<qint64> decimalKey(const QString& s);

} // namespace jsonforms

#include "platform/wire_json.h"

template <typename T, typename Convert>
std::optional<T> jsonforms::read(JsonReader& r, const char* key, bool required, Convert convert)
{
    const auto v = r.present(key);
    if (!v) {
        if (required)
            r.fail(QStringLiteral("missing \"%1\"").arg(QString::fromUtf8(key)));
        return std::nullopt;
    }
    std::optional<T> out = convert(*v);
    if (!out)
        r.fail(QStringLiteral("wrong type for \"%1\"").arg(QString::fromUtf8(key)));
    return out;
}
