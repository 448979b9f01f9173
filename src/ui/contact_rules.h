#pragma once

#include "model/contact.h"

#include <QColor>
#include <QString>
#include <QStringList>
#include <vector>

// What the contact widgets decide, apart from drawing them: the addresses in
// an e-mail field, the one being typed and the contacts suggested for it, the
// rewriting of the field when a suggestion or a tick is taken, the rows and
// ticks of the contact picker, and the badge of a contact. Addresses are
// compared by their lower-cased forms; the form first entered is kept.
namespace ContactRules {

// Strips spaces, tabs and the other horizontal blanks from both ends, never
// line feeds.
QString trimHorizontal(const QString& s);

// The name a contact goes by: its name when it has one, else its e-mail.
QString displayName(const Contact& contact);

// The addresses already in the field: split at ",", ";" and line feeds,
// trimmed, empty pieces dropped, order and duplicates as typed.
QStringList tokens(const QString& text);
// The address being typed: the trimmed text after the last comma.
QString typing(const QString& text);
// At most four contacts of `list` (most recently used first) matching what
// is being typed and not in the field yet.
std::vector<Contact> suggestions(const QString& text, const std::vector<Contact>& list);
// The field with `email` in place of the address being typed, the pieces
// joined by ", ".
QString take(const QString& text, const QString& email);
// The field rewritten from a picker's selection.
QString fromSelection(const QStringList& selected);

// The picker's rows: the contacts of `list` that match `query`, in order.
std::vector<Contact> pickerRows(const std::vector<Contact>& list, const QString& query);
bool isOn(const QStringList& selected, const Contact& contact);
// The selection without any form of the contact's address.
QStringList without(const QStringList& selected, const Contact& contact);
// The selection with the contact ticked or unticked.
QStringList toggle(const QStringList& selected, const Contact& contact);

// The badge: a hue from the lower-cased e-mail (h = (h × 31 + scalar) mod 997,
// over 997), its two gradient colours, and the first letter of the display
// name upper-cased.
int hueNumber(const QString& email);
double hue(const QString& email);
QColor gradientStart(const QString& email);
QColor gradientEnd(const QString& email);
QString letter(const Contact& contact);

} // namespace ContactRules
