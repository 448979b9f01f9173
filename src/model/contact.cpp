/*
 * Gives a contact its identity, second display line, search match and JSON form. The email address
 * is the base: id derives from it and fromJson reads it as plain text, while name and company may
 * be absent.
 */
#include "contact.h"

#include "platform/wire_json.h"

namespace {

// Line breaks are not blanks here, but a no-break space is.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

QString Contact::trimBlanks(const QString& s)
{
    qsizetype from = 0;
    qsizetype to = s.size();
    while (from < to && isBlank(s.at(from)))
        ++from;
    while (to > from && isBlank(s.at(to - 1)))
        --to;
    return s.mid(from, to - from);
}

// Lower case makes addresses that differ only in case the same contact.
QString Contact::id() const
{
    return email.toLower();
}

// The address appears only when there is a name; with neither name nor company the result is
// empty.
QString Contact::subtitle() const
{
    QStringList parts;
    if (name && !name->isEmpty())
        parts.append(email);
    if (company && !company->isEmpty())
        parts.append(*company);
    return parts.join(QStringLiteral(" · "));
}

// A query of blanks alone matches every contact.
bool Contact::matches(const QString& query) const
{
    const QString q = trimBlanks(query);
    if (q.isEmpty())
        return true;
    return email.contains(q, Qt::CaseInsensitive) || name.value_or(QString()).contains(q, Qt::CaseInsensitive)
        || company.value_or(QString()).contains(q, Qt::CaseInsensitive);
}

QJsonObject Contact::toJson() const
{
    return JsonWriter()
        .put("email", email)
        .put("name", name)
        .put("company", company)
        .put("lastUsed", lastUsed)
        .put("sent", sent)
        .put("received", received)
        .object();
}

std::optional<Contact> Contact::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    Contact c;
    c.email = r.text("email");
    c.name = r.optText("name");
    c.company = r.optText("company");
    c.lastUsed = r.number("lastUsed");
    c.sent = r.int64("sent");
    c.received = r.int64("received");
    if (!r.ok())
        return std::nullopt;
    return c;
}
