/*
 * Keeps one list per form field in the user defaults, newest first. add reads the list, changes it
 * and writes it back whole, so two writers must not overlap.
 */
#include "recents.h"

#include "platform/user_defaults.h"

namespace Recents {

namespace {

constexpr qsizetype kMaxEntries = 12;

QString key(Field field)
{
    // The field's text is part of the key, so changing it would leave saved lists behind.
    return QStringLiteral("kestrove.recent.") + storedString(field);
}

} // namespace

QString storedString(Field field)
{
    switch (field) {
    case Field::name:
        return QStringLiteral("name");
    case Field::company:
        return QStringLiteral("company");
    case Field::project:
        return QStringLiteral("project");
    case Field::email:
        return QStringLiteral("email");
    case Field::details:
        return QStringLiteral("details");
    }
    return {};
}

QStringList list(Field field)
{
    return platform::UserDefaults::stringList(key(field)).value_or(QStringList());
}

void add(const QString& text, Field field)
{
    const QString value = text.trimmed();
    if (value.isEmpty())
        return;
    QStringList entries = list(field);
    // Removing before prepending moves a repeated value to the front in its new spelling: "bolt"
    // added to "Acme, Bolt" gives "bolt, Acme".
    entries.removeIf([&](const QString& e) { return e.compare(value, Qt::CaseInsensitive) == 0; });
    entries.prepend(value);
    if (entries.size() > kMaxEntries)
        entries.resize(kMaxEntries);
    platform::UserDefaults::setStringList(key(field), entries);
}

} // namespace Recents
