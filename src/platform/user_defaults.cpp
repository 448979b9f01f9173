/*
 * Reads and writes settings by key, with command-line values laid over the stored ones.
 * setArguments() fills a process-wide map under a mutex; value() looks there first and opens the
 * settings only on a miss, and string() goes through value(). Writes go straight to the settings,
 * so a key given on the command line keeps that value in value() even after setValue() or
 * remove().
 */
#include "user_defaults.h"

#include "config.h"

#include <QDir>
#include <QHash>
#include <QVariantList>
#include <mutex>

namespace platform::UserDefaults {

namespace {

std::mutex argumentsLock;
QHash<QString, QString> argumentValues; // guarded by argumentsLock

// Copies the text out under the lock, so the result outlives a replaced map.
std::optional<QString> argument(const QString& key)
{
    std::lock_guard lock(argumentsLock);
    const auto it = argumentValues.constFind(key);
    if (it == argumentValues.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

bool isArgumentKey(const QString& argument)
{
    // The prefix is 10 characters long, so a bare "-kestrove." is no key.
    return argument.startsWith(QLatin1String("-kestrove.")) && argument.size() > 10;
}

void setArguments(const QStringList& arguments)
{
    QHash<QString, QString> values;
    // "-kestrove.port" followed by "80" stores "80" under "kestrove.port"; a repeated key keeps
    // its last value, and a trailing key without a value is ignored.
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i)
        if (isArgumentKey(arguments[i])) {
            values.insert(arguments[i].mid(1), arguments[i + 1]);
            // Steps over the value, so one that itself looks like a key is not taken for one.
            ++i;
        }
    std::lock_guard lock(argumentsLock);
    argumentValues = std::move(values);
}

std::unique_ptr<QSettings> open()
{
    if (const auto home = Config::given(Config::current()->home)) {
        QDir().mkpath(*home);
        return std::make_unique<QSettings>(QDir(*home).filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    }
    return std::make_unique<QSettings>(QStringLiteral("Kestrove"), QStringLiteral("Kestrove"));
}

QVariant value(const QString& key)
{
    if (auto given = argument(key))
        return *given;
    return open()->value(key);
}

void setValue(const QString& key, const QVariant& value)
{
    // The QSettings dies at the end of this statement, and its destructor writes the change out.
    open()->setValue(key, value);
}

void remove(const QString& key)
{
    open()->remove(key);
}

std::optional<QString> string(const QString& key)
{
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<QStringList> stringList(const QString& key)
{
    const auto settings = open();
    const QVariant v = settings->value(key);
    // The ini form keeps an empty list only as an invalid value under the key.
    if (!v.isValid())
        return settings->contains(key) ? std::optional(QStringList()) : std::nullopt;
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList();
    if (v.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList out;
    for (const QVariant& item : v.toList()) {
        if (item.typeId() != QMetaType::QString)
            return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

void setStringList(const QString& key, const QStringList& list)
{
    // The ini form of a QStringList reads back a one-element list as plain
    // text; a QVariantList keeps its type through the file.
    QVariantList items;
    items.reserve(list.size());
    for (const QString& s : list)
        items.append(s);
    setValue(key, items);
}

} // namespace platform::UserDefaults
