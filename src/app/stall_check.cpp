/*
 * Takes a snapshot of byte counts for work that should be moving and compares two such snapshots
 * to find what stood still. The caller passes the result of collect() back as the previous
 * snapshot at its next check. The badge functions are separate and count what waits for an answer.
 */
#include "stall_check.h"

#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/sync_share.h"

StallCheck::Counts StallCheck::collect(const OutgoingTransfer* activeTransfer,
    std::span<const IncomingTransfer> incoming, std::span<const SyncShare> shares,
    const QHash<QUuid, ActivityList::ShareStatus>& status)
{
    Counts counts;
    if (activeTransfer && activeTransfer->state == OutgoingTransfer::State::sending)
        counts.insert(activeTransfer->id, activeTransfer->sentBytes);
    for (const IncomingTransfer& t : incoming)
        if (t.state == IncomingTransfer::State::receiving)
            counts.insert(t.id, t.receivedBytes);
    // A share without a status entry is left out, just like one that is not moving.
    for (const SyncShare& s : shares) {
        const auto it = status.constFind(s.id);
        if (it != status.constEnd() && it->kind == SyncStatus::Kind::moving)
            counts.insert(s.id, it->batchDone);
    }
    return counts;
}

QSet<QUuid> StallCheck::stalled(const Counts& now, const Counts& previous)
{
    QSet<QUuid> ids;
    for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
        const auto before = previous.constFind(it.key());
        // With 500 bytes before and 500 now the id is stalled; any other count, even a lower one,
        // means movement.
        if (before != previous.constEnd() && *before == it.value())
            ids.insert(it.key());
    }
    return ids;
}

int StallCheck::badgeCount(std::span<const IncomingTransfer> incoming, std::span<const SyncShare> shares)
{
    using In = IncomingTransfer::State;
    int count = 0;
    for (const IncomingTransfer& t : incoming)
        if (!t.accepted
            && (t.state == In::connecting || t.state == In::needsAccept || t.state == In::waitingForSender
                || t.state == In::queued))
            ++count;
    // Only shares offered to this user count, so the host's own are passed over.
    for (const SyncShare& s : shares)
        if (s.role == SyncShare::Role::guest && !s.accepted && !s.paused)
            ++count;
    return count;
}

std::optional<QString> StallCheck::badgeLabel(int count)
{
    if (count < 1)
        return std::nullopt;
    return QString::number(count);
}
