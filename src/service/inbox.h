#pragma once

#include "inbox_item.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

// Each account's inbox in the realtime database, "kestrove_inbox/{key}",
// where other users post short items about packages the owner should fetch.
// Posts into an address's inbox, reads the own one (deleting items older than
// 30 days on the way) and remembers which items were handled on this
// computer. No state of its own; called from tasks on the main thread.
namespace Inbox {

struct Pending {
    // The entry key the database gave the item.
    QString id;
    InboxItem item;
};

// Items older than this are deleted when the owner reads the inbox.
inline constexpr double maxAge = 2'592'000;
// Entries the seen list keeps.
inline constexpr qsizetype seenLimit = 1000;

// The database key of an address: trimmed of spaces and tabs, lower-cased,
// "." as ",", then percent-encoded so that no "/", "?", "#" or "%" survives.
QString key(const QString& email);
// "kestrove_inbox/" and the key.
QString path(const QString& email);

// Posts the item into the inbox of the address as typed; throws the
// database client's error when it was not stored.
QCoro::Task<> post(InboxItem item, QString email, QString token);

// The own inbox, oldest first, after deleting items older than 30 days and
// items that do not read. None when the inbox could not be fetched; an
// empty list when it holds nothing. Never throws.
QCoro::Task<std::optional<std::vector<Pending>>> pending(QString email, QString token);

// Entry keys already handled here ("kestrove.inboxSeen"); empty when missing.
QSet<QString> seen();
// Stores the keys sorted, keeping the last 1000 of that order.
void setSeen(const QSet<QString>& keys);

} // namespace Inbox
