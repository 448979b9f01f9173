#include "rules.h"

#include "accounts.h"
#include "database.h"

#include <QJsonObject>

namespace {

const QString links = QStringLiteral("links");
const QString callbacks = QStringLiteral("callbacks");
const QString inbox = QStringLiteral("kestrove_inbox");

// True when the caller owns the list `kind`/`key`.
bool ownsList(const QString& kind, const QString& key, const std::optional<Caller>& caller)
{
    if (!caller)
        return false;
    if (kind == callbacks)
        return caller->uid == key;
    // An address proves nothing until it has been confirmed, and one that
    // shares its key with another (made before sign-up refused them) owns
    // nothing.
    return caller->emailVerified && Accounts::ownsInboxKey(caller->email) && Accounts::inboxKey(caller->email) == key;
}

bool ownedBy(const QJsonValue& record, const QString& uid)
{
    return record.isNull() || (record.isObject() && record.toObject().value("owner") == QJsonValue(uid));
}

} // namespace

namespace Rules {

bool mayRead(const QStringList& path, const std::optional<Caller>& caller)
{
    if (path.size() < 2)
        return false;
    if (path[0] == links)
        return true;
    if (path[0] == callbacks || path[0] == inbox)
        return ownsList(path[0], path[1], caller);
    return false;
}

bool mayWrite(
    const QStringList& path, const Database& before, const Database& after, const std::optional<Caller>& caller)
{
    if (path.size() < 2 || !caller)
        return false;
    if (path[0] == links) {
        const QStringList record = path.mid(0, 2);
        return ownedBy(before.get(record), caller->uid) && ownedBy(after.get(record), caller->uid);
    }
    if (path[0] == callbacks || path[0] == inbox) {
        if (ownsList(path[0], path[1], caller))
            return true;
        // Others may only add an entry, never change or remove one.
        if (path.size() < 3)
            return false;
        const QStringList entry = path.mid(0, 3);
        return before.get(entry).isNull() && !after.get(entry).isNull();
    }
    return false;
}

} // namespace Rules
