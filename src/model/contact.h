#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// Someone this computer exchanged files with, as kept in contacts.json.
struct Contact {
    // In the letter case it was first noted with.
    QString email;
    // The last non-empty name and company noted.
    std::optional<QString> name;
    std::optional<QString> company;
    // Seconds since 1970 of the last note.
    double lastUsed = 0;
    qint64 sent = 0;
    qint64 received = 0;

    // The e-mail lower-cased: two contacts with equal ids are the same person.
    QString id() const;
    // The e-mail (when a name titles the row) and the company, joined by " · ".
    QString subtitle() const;
    // Whether e-mail, name or company contains the query (trimmed of spaces
    // and tabs), ignoring case; an empty query matches everyone.
    bool matches(const QString& query) const;

    // Trims spaces and tabs (not line breaks) from both ends, the trimming
    // that addresses, names and queries get.
    static QString trimBlanks(const QString& s);

    QJsonObject toJson() const;
    static std::optional<Contact> fromJson(const QJsonObject& o);

    friend bool operator==(const Contact&, const Contact&) = default;
};
