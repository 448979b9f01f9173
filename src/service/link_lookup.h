#pragma once

#include "model/link_payload.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace Links {

// The record under "links/{link id}": the long code of the current payload
// and what a list shows before it is opened. Written whole by its owner on
// every publish, read by anyone.
struct Entry {
    // User id of the publishing account.
    QString owner;
    // Long code of the current payload.
    QString code;
    // The payload's name and project.
    QString from;
    QString title;
    // Seconds since 1970 of the last publish.
    double updated = 0;
    // "kestrove" from every writer.
    std::optional<QString> app;

    QJsonObject toJson() const;
    static std::optional<Entry> fromJson(const QJsonObject& o);

    friend bool operator==(const Entry&, const Entry&) = default;
};

// What a lookup found.
struct Lookup {
    enum class Kind {
        // A record whose code decodes: `payload` holds it.
        found,
        // The database answered, but there is no usable record.
        expired,
        // The database could not be reached or did not answer with success.
        offline,
    };
    Kind kind = Kind::offline;
    std::optional<LinkPayload> payload;

    static Lookup found(LinkPayload p) { return Lookup { Kind::found, std::move(p) }; }
    static Lookup expired() { return Lookup { Kind::expired, std::nullopt }; }
    static Lookup offline() { return Lookup { Kind::offline, std::nullopt }; }
};

// Why a code or link was not opened: the kind for code that decides what
// comes next (a database out of reach is worth another try later), the
// sentence for the user.
struct OpenProblem {
    enum class Kind {
        // No usable record, or a code that does not decode.
        expired,
        // The database could not be reached.
        offline,
        // Understood, but this copy does not take it (yet).
        refused,
    };
    Kind kind = Kind::expired;
    QString text;

    friend bool operator==(const OpenProblem&, const OpenProblem&) = default;
};

// A link id fit to name a database record: letters, digits, "-" and "_",
// 1 to 128 of them. Ids that come from other people's records and payloads
// are checked with this before they go into a path.
bool plainID(const QString& id);

// Reads the record of a link id without any token, so receiving needs no
// account. Never throws.
QCoro::Task<Lookup> lookup(QString linkID);

} // namespace Links
