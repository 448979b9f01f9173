/*
 * Checks how StallCheck finds items that have stopped moving and how it counts the badge. Each
 * collect call takes a snapshot keyed by item id, and stalled compares the newer snapshot with the
 * one before it. An item is stalled when it is in both with the same count, so the order of the
 * snapshots matters.
 */
#include "app/stall_check.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/sync_share.h"
#include "sync_status_sample.h"

#include <gtest/gtest.h>

using In = IncomingTransfer::State;

TEST(StallCheck, OnlyItemsThatShouldMoveAreTrackedAndStallAfterTwoEqualCounts)
{
    OutgoingTransfer active;
    active.id = QUuid::createUuid();
    active.state = OutgoingTransfer::State::sending;
    active.sentBytes = 10;
    std::vector<IncomingTransfer> in(3);
    for (auto& t : in)
        t.id = QUuid::createUuid();
    in[0].state = In::receiving;
    in[0].receivedBytes = 5;
    in[1].state = In::paused;
    in[2].state = In::needsAccept;
    std::vector<SyncShare> shares(3);
    for (auto& s : shares)
        s.id = QUuid::createUuid();
    QHash<QUuid, ActivityList::ShareStatus> status;
    using Kind = SyncStatus::Kind;
    // Two files are pending and 40 of 100 bytes are done. This status stays the same through all
    // three snapshots.
    status.insert(shares[0].id, shareStatus(Kind::moving, "", 2, 100, 40));
    // Idle: never stalls.
    status.insert(shares[1].id, shareStatus(Kind::linked, ""));
    // Files left but no link: waiting is not stalling.
    status.insert(shares[2].id, shareStatus(Kind::interrupted, "", 3, 100, 40));

    // Three items are tracked: the sending transfer, the receiving one and the moving share. The
    // paused transfer and the one awaiting acceptance are left out, as are the linked and
    // interrupted shares.
    const auto first = StallCheck::collect(&active, in, shares, status);
    EXPECT_EQ(first.size(), 3);
    // Nothing tracked before: nothing stalled at the first check.
    EXPECT_TRUE(StallCheck::stalled(first, {}).isEmpty());

    // One more byte is enough to count as progress. The outgoing transfer stays at 10 bytes and
    // the share at 40, so those two are stalled.
    in[0].receivedBytes = 6;
    const auto second = StallCheck::collect(&active, in, shares, status);
    EXPECT_EQ(StallCheck::stalled(second, first), (QSet<QUuid> { active.id, shares[0].id }));

    // A state change drops the item out; an active transfer not sending is not tracked.
    in[0].state = In::done;
    active.state = OutgoingTransfer::State::waiting;
    const auto third = StallCheck::collect(&active, in, shares, status);
    EXPECT_EQ(StallCheck::stalled(third, second), (QSet<QUuid> { shares[0].id }));
    // A null active transfer is allowed and adds nothing.
    EXPECT_TRUE(StallCheck::collect(nullptr, {}, {}, {}).isEmpty());
}

TEST(StallCheck, BadgeCountsWhatWaitsForTheUser)
{
    struct Case {
        In state;
        bool accepted;
        bool counts;
    };
    // For waitingForSender the accepted flag decides: it counts before the user has accepted and
    // stops counting afterwards.
    const Case cases[] = {
        { In::connecting, false, true },
        { In::needsAccept, false, true },
        { In::waitingForSender, false, true },
        { In::queued, false, true },
        { In::waitingForSender, true, false },
        { In::receiving, false, false },
        { In::paused, false, false },
        { In::stopped, false, false },
        { In::failed, false, false },
    };
    for (const Case& c : cases) {
        IncomingTransfer t;
        t.state = c.state;
        t.accepted = c.accepted;
        EXPECT_EQ(StallCheck::badgeCount(std::vector { t }, {}), c.counts ? 1 : 0)
            << IncomingTransfer::rawValue(c.state).toStdString() << " accepted " << c.accepted;
    }

    std::vector<IncomingTransfer> waiting(2);
    waiting[0].state = In::needsAccept;
    waiting[1].state = In::connecting;
    std::vector<SyncShare> shares(4);
    shares[0].role = SyncShare::Role::guest; // offered: counts
    shares[1].role = SyncShare::Role::guest;
    shares[1].paused = true;
    shares[2].role = SyncShare::Role::guest;
    shares[2].accepted = true;
    shares[3].role = SyncShare::Role::host;
    // Two incoming transfers and one share make 3. Of the guest shares, the paused and the
    // accepted one are left out, and the hosted share waits for nobody here.
    EXPECT_EQ(StallCheck::badgeCount(waiting, shares), 3);
    EXPECT_EQ(StallCheck::badgeLabel(3), QStringLiteral("3"));
    // Zero gives no label at all, so no "0" is shown.
    EXPECT_EQ(StallCheck::badgeLabel(0), std::nullopt);
}
