#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

namespace platform {

// The user defaults: one settings file, keys exactly as the stores name them
// ("kestrove.port", "kestrove.recent.email", …). With KESTROVE_HOME set the
// file lies in that test home ("settings.ini"), never in the user's own
// configuration. Every call opens a fresh QSettings, so any thread may use it;
// instances on one file share Qt's in-process cache.
namespace UserDefaults {

std::unique_ptr<QSettings> open();

// Values given on the command line as "-kestrove.key value" pairs hold for
// this run in place of the stored ones (the relaunch after an update passes
// the web base this way); they are never written to the file.
void setArguments(const QStringList& arguments);
// True for "-kestrove.…", an argument that takes the next one as its value.
bool isArgumentKey(const QString& argument);

QVariant value(const QString& key);
void setValue(const QString& key, const QVariant& value);
void remove(const QString& key);

// A text value; none when the key is missing or holds something else.
std::optional<QString> string(const QString& key);

// A list of texts; none when the key is missing or holds anything but a
// list whose every element is a text. Stored in a typed form so a list of
// one element or one holding commas reads back as the same list.
std::optional<QStringList> stringList(const QString& key);
void setStringList(const QString& key, const QStringList& list);

} // namespace UserDefaults

} // namespace platform
