#pragma once

#include <QString>
#include <QStringList>

// The last values the user entered in five form fields, newest first, kept in
// the user defaults under "kestrove.recent.<field>" so forms can offer them
// again. No state of its own; any thread may read, the forms write on the
// main thread.
namespace Recents {

enum class Field { name, company, project, email, details };

// "name", "company", "project", "email" or "details".
QString storedString(Field field);

// Trimmed, non-empty, no two equal ignoring case, newest first, at most 12.
// Empty when the key holds no list of texts.
QStringList list(Field field);

// Records the trimmed text as the field's newest value; blank text changes nothing.
void add(const QString& text, Field field);

} // namespace Recents
