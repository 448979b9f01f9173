#pragma once

#include <QChar>
#include <QString>
#include <QVector>
#include <optional>

// Link ids and the texts built on them: the short code (twelve characters of
// an alphabet without look-alike characters), its grouped form, the web link,
// and recognition of an id in whatever the user pasted. Pure functions, safe
// from any thread; only webBase() reads the user defaults.
namespace Links {

// "23456789ABCDEFGHJKMNPQRSTUVWXYZ": no 0/O, 1/I/L to misread.
const QVector<QChar>& alphabet();

// A fresh random id; ids are never checked for collisions (31^12 of them).
QString newID();

// "ABCDEFGHJKMN" -> "ABCD-EFGH-JKMN"; a shorter last group when the length
// is not a multiple of four.
QString pretty(const QString& id);

// The stored "kestrove.webBase" when set, else the built-in base ending in "/get/".
QString webBase();

// The web base followed by the grouped id.
QString webLink(const QString& id);

// The link id found in a pasted, dropped or opened text, or none.
std::optional<QString> id(const QString& text);

} // namespace Links
