#pragma once

#include "activity_list.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>
#include <span>

struct OutgoingTransfer;
struct IncomingTransfer;
struct SyncShare;

// The two small checks that keep the user's view of running work honest: which
// items should move bytes but did not since the previous check, and how many
// things wait for the user (the launcher badge). Pure functions of the
// engines' state; the central model keeps the counts between checks. Main thread.
class StallCheck {
public:
    using Counts = QHash<QUuid, qint64>;

    // The byte count of every item that should be moving: the active send,
    // receiving transfers and connected shares with pending files.
    static Counts collect(const OutgoingTransfer* activeTransfer, std::span<const IncomingTransfer> incoming,
        std::span<const SyncShare> shares, const QHash<QUuid, ActivityList::ShareStatus>& status);

    // The ids whose count equals the count at the previous check; an id not
    // tracked then is never stalled now.
    static QSet<QUuid> stalled(const Counts& now, const Counts& previous);

    // Unaccepted incoming transfers that wait for the user, plus offered guest
    // shares neither accepted nor paused.
    static int badgeCount(std::span<const IncomingTransfer> incoming, std::span<const SyncShare> shares);
    // The badge label: the count in decimal, none at 0.
    static std::optional<QString> badgeLabel(int count);
};
