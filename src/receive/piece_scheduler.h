#pragma once

#include "model/incoming_transfer.h"
#include "receive/incoming_session.h"

#include <optional>

// Which piece of a receiving transfer to ask for next, and over which link:
// the pure part of the engine's scheduling, shared by link and cloud sources.
// Main thread (it reads and moves the live state's cursor).
struct PieceScheduler {
    // How many requests may be outstanding over `links` connections.
    static int window(size_t links);

    // The link with the fewest pieces in flight; ties go to the one attached first.
    static IncomingSession::LinkPtr leastLoaded(const IncomingSession& live);

    // Walks the cursor to the next piece that is neither written nor
    // requested, in a wanted file of non-zero size that is not being
    // finished; none at the end of the list. Files are taken by position.
    static std::optional<PieceKey> nextCursorPiece(
        const IncomingTransfer& transfer, IncomingSession& live, const std::set<qint64>& finishing);

    // Pieces still missing of the files not yet done; the largest count
    // while the transfer has no piece size.
    static qint64 remainingPieces(const IncomingTransfer& transfer, const IncomingSession& live);
};
