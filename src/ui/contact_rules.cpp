/*
 * Works on plain values and keeps no state: a caller hands in the whole field text, selection or
 * contact list and gets a new value back, its own left untouched. For the field, suggestions
 * builds on typing and tokens, and take then writes the chosen address over the piece that typing
 * reads. For the picker, toggle rests on isOn and without, which treat the same address the same
 * way.
 */
#include "contact_rules.h"

#include <QSet>
#include <QTextBoundaryFinder>

namespace ContactRules {

namespace {

bool horizontalBlank(QChar c)
{
    // A tab is a control character, not a space separator, so it needs its own test; a line feed
    // is one too and so is kept.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

QString trimHorizontal(const QString& s)
{
    qsizetype from = 0;
    qsizetype to = s.size();
    while (from < to && horizontalBlank(s.at(from)))
        ++from;
    while (to > from && horizontalBlank(s.at(to - 1)))
        --to;
    return s.mid(from, to - from);
}

QString displayName(const Contact& contact)
{
    if (contact.name && !contact.name->isEmpty())
        return *contact.name;
    return contact.email;
}

QStringList tokens(const QString& text)
{
    QStringList out;
    QString piece;
    const auto flush = [&] {
        const QString t = trimHorizontal(piece);
        if (!t.isEmpty())
            out << t;
        piece.clear();
    };
    for (const QChar c : text) {
        if (c == u',' || c == u';' || c == u'\n')
            flush();
        else
            piece += c;
    }
    flush();
    return out;
}

QString typing(const QString& text)
{
    // Splitting yields at least one piece even for an empty text, so last() always has something
    // to return. "ann, bo" gives "bo", and "ann, " gives an empty string.
    return trimHorizontal(text.split(u',').last());
}

std::vector<Contact> suggestions(const QString& text, const std::vector<Contact>& list)
{
    std::vector<Contact> out;
    const QString typed = typing(text);
    // Just after a comma nothing is being typed yet, so nothing is suggested.
    if (typed.isEmpty())
        return out;
    QSet<QString> present;
    for (const QString& t : tokens(text))
        present.insert(t.toLower());
    const QString typedLower = typed.toLower();
    for (const Contact& c : list) {
        const QString id = c.email.toLower();
        // The last test drops a contact whose address has already been typed out in full.
        if (c.matches(typed) && !present.contains(id) && id != typedLower)
            out.push_back(c);
        // Stopping here keeps the earliest matches, so the order of `list` decides who is offered.
        if (out.size() == 4)
            break;
    }
    return out;
}

QString take(const QString& text, const QString& email)
{
    QStringList pieces = text.split(u',');
    pieces.last() = email;
    QStringList kept;
    for (const QString& p : pieces) {
        const QString t = trimHorizontal(p);
        if (!t.isEmpty())
            kept << t;
    }
    return kept.join(QStringLiteral(", "));
}

QString fromSelection(const QStringList& selected)
{
    return selected.join(QStringLiteral(", "));
}

std::vector<Contact> pickerRows(const std::vector<Contact>& list, const QString& query)
{
    std::vector<Contact> out;
    for (const Contact& c : list)
        if (c.matches(query))
            out.push_back(c);
    return out;
}

bool isOn(const QStringList& selected, const Contact& contact)
{
    const QString id = contact.email.toLower();
    for (const QString& s : selected)
        if (s.toLower() == id)
            return true;
    return false;
}

QStringList without(const QStringList& selected, const Contact& contact)
{
    const QString id = contact.email.toLower();
    QStringList out;
    for (const QString& s : selected)
        if (s.toLower() != id)
            out << s;
    return out;
}

QStringList toggle(const QStringList& selected, const Contact& contact)
{
    // Unticking removes every entry that differs only in case, while ticking appends the address
    // as the contact spells it.
    if (isOn(selected, contact))
        return without(selected, contact);
    QStringList out = selected;
    out << contact.email;
    return out;
}

int hueNumber(const QString& email)
{
    int h = 0;
    // Whole code points are hashed, not surrogate halves. For "ab": 97, then (97 × 31 + 98) mod
    // 997 = 114. The result stays within 0 to 996, which keeps hue below 1.
    for (const char32_t scalar : email.toLower().toUcs4())
        h = int((qint64(h) * 31 + qint64(scalar)) % 997);
    return h;
}

double hue(const QString& email)
{
    return double(hueNumber(email)) / 997.0;
}

QColor gradientStart(const QString& email)
{
    return QColor::fromHsvF(float(hue(email)), 0.55f, 0.95f, 1.0f);
}

QColor gradientEnd(const QString& email)
{
    return QColor::fromHsvF(float(hue(email)), 0.70f, 0.75f, 1.0f);
}

QString letter(const Contact& contact)
{
    const QString name = displayName(contact);
    if (name.isEmpty())
        return {};
    // One user-perceived character: a letter with its combining marks, or a
    // pair of surrogates, stays whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    // The finder gives -1 when it has no boundary to offer; one code unit is taken then.
    const qsizetype end = finder.toNextBoundary();
    return name.left(end > 0 ? end : 1).toUpper();
}

} // namespace ContactRules
