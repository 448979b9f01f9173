/*
 * Pins down how pieces are handed out: how many may be under way, which link gets the next one,
 * and which piece the cursor offers. PieceScheduler's functions are called without an object, and
 * what changes between calls lives in the IncomingSession passed to them. The tests therefore set
 * its done, requested and inFlight by hand and need no running link.
 */
#include "net/peer_link.h"
#include "receive/piece_scheduler.h"

#include <gtest/gtest.h>

namespace {

IncomingTransfer transferOf(std::vector<qint64> sizes, qint64 pieceSize)
{
    IncomingTransfer t;
    for (size_t i = 0; i < sizes.size(); ++i)
        t.files.push_back({ qint64(i), QStringLiteral("f%1").arg(i), sizes[i] });
    t.pieceSize = pieceSize;
    return t;
}

// Links that are never started: only their identity matters here.
IncomingSession::LinkPtr idleLink()
{
    return std::make_shared<PeerLink>(QStringLiteral("127.0.0.1"), 9, std::nullopt);
}

// Nothing is marked as requested between calls, so the loop ends only because nextCursorPiece
// moves the cursor kept in live.
std::vector<PieceKey> drain(const IncomingTransfer& t, IncomingSession& live, const std::set<qint64>& finishing = {})
{
    std::vector<PieceKey> out;
    while (auto key = PieceScheduler::nextCursorPiece(t, live, finishing))
        out.push_back(*key);
    return out;
}

} // namespace

TEST(PieceScheduler, WindowGrowsWithTheLinks)
{
    // Four pieces per link, but never fewer than 8: two links give 8, three give 12, 16 give 64.
    const std::pair<size_t, int> cases[] = { { 0, 8 }, { 1, 8 }, { 2, 8 }, { 3, 12 }, { 16, 64 } };
    for (const auto& [links, window] : cases)
        EXPECT_EQ(PieceScheduler::window(links), window) << links << " links";
}

TEST(PieceScheduler, RequestsGoToTheLeastLoadedLinkFirstAttachedOnTies)
{
    IncomingSession live;
    for (int i = 0; i < 3; ++i)
        live.links.push_back(idleLink());
    // No link has an entry in inFlight yet; a missing entry counts as no load.
    EXPECT_EQ(PieceScheduler::leastLoaded(live), live.links[0]);
    std::vector<size_t> picks;
    for (int i = 0; i < 12; ++i) {
        const auto link = PieceScheduler::leastLoaded(live);
        live.inFlight[link.get()].insert({ 0, i });
        picks.push_back(size_t(std::find(live.links.begin(), live.links.end(), link) - live.links.begin()));
    }
    EXPECT_EQ(picks, (std::vector<size_t> { 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2 }));
    // Each link held four pieces; emptying the second makes it the only one with none, so it wins
    // over the first.
    live.inFlight[live.links[1].get()].clear();
    EXPECT_EQ(PieceScheduler::leastLoaded(live), live.links[1]);
}

TEST(PieceScheduler, CursorPassesOverWhatIsHeldRequestedDoneOrEmpty)
{
    IncomingTransfer t = transferOf({ 10, 0, 7, 9, 4 }, 4); // pieces: 3, 0, 2, 3, 1
    t.filesDone = { 3 };
    IncomingSession live;
    live.done[0] = { 1 };
    live.requested[{ 2, 0 }] = platform::Clock::monotonic();
    // File 4 is being finished, so its single piece is left out although neither done nor
    // requested.
    const auto keys = drain(t, live, { 4 });
    const std::vector<PieceKey> expected { { 0, 0 }, { 0, 2 }, { 2, 1 } };
    EXPECT_EQ(keys, expected);
    // The cursor only moves forward: nothing more until the live state is new.
    EXPECT_FALSE(PieceScheduler::nextCursorPiece(t, live, {}));
}

TEST(PieceScheduler, RemainingPieces)
{
    // 10,000,001 bytes in pieces of 1,048,576 make 10, the last one short. Three are done, the
    // empty file has none and the third file is finished, which leaves 7.
    IncomingTransfer t = transferOf({ 10'000'001, 0, 5 }, 1 << 20);
    IncomingSession live;
    live.done[0] = { 0, 1, 2 };
    t.filesDone = { 2 };
    EXPECT_EQ(PieceScheduler::remainingPieces(t, live), 7);
    t.pieceSize.reset();
    // Without a piece size the count can't be known, and the largest value keeps that from looking
    // like nothing left.
    EXPECT_EQ(PieceScheduler::remainingPieces(t, live), std::numeric_limits<qint64>::max());
    EXPECT_FALSE(PieceScheduler::nextCursorPiece(t, live, {}));
}
