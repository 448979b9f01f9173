/*
 * Chooses pieces by moving a cursor kept in the live state, forward only, file by file. A piece
 * the cursor has passed is not returned again until the cursor is set back, so one that must be
 * repeated has to come from elsewhere. The choice is not entered in `requested` here; that is left
 * to the caller.
 */
#include "piece_scheduler.h"

#include "files/piece_writer.h"

int PieceScheduler::window(size_t links)
{
    // One or two links give 8 requests, three give 12.
    return int(std::max<size_t>(4 * links, 8));
}

Receiver::LinkPtr PieceScheduler::leastLoaded(const Receiver::Live& live)
{
    Receiver::LinkPtr best;
    size_t bestCount = 0;
    for (const auto& link : live.links) {
        // A link without an entry has nothing in flight and counts as 0; without links the result
        // is null.
        const auto it = live.inFlight.find(link.get());
        const size_t count = it == live.inFlight.end() ? 0 : it->second.size();
        if (!best || count < bestCount) {
            best = link;
            bestCount = count;
        }
    }
    return best;
}

std::optional<Receiver::PieceKey> PieceScheduler::nextCursorPiece(
    const IncomingTransfer& transfer, Receiver::Live& live, const std::set<qint64>& finishing)
{
    if (!transfer.pieceSize || *transfer.pieceSize <= 0)
        return std::nullopt;
    const qint64 pieceSize = *transfer.pieceSize;
    const auto fileCount = qint64(transfer.files.size());
    while (live.cursorFile < fileCount) {
        const FileEntry& entry = transfer.files[size_t(live.cursorFile)];
        const qint64 position = live.cursorFile;
        if (!transfer.filesDone.count(entry.index) && entry.size > 0 && !finishing.count(position)) {
            const qint64 count = PieceWriter::pieceCount(entry.size, pieceSize);
            const auto done = live.done.find(entry.index);
            for (qint64 i = live.cursorIndex; i < count; ++i) {
                // The cursor moves before the piece is tested, so the next call resumes behind it
                // whether it was skipped or returned.
                live.cursorIndex = i + 1;
                if (done != live.done.end() && done->second.count(i))
                    continue;
                const Receiver::PieceKey key { position, i };
                if (live.requested.count(key))
                    continue;
                return key;
            }
        }
        // The index starts again at 0, or the next file would lose its first pieces.
        ++live.cursorFile;
        live.cursorIndex = 0;
    }
    return std::nullopt;
}

qint64 PieceScheduler::remainingPieces(const IncomingTransfer& transfer, const Receiver::Live& live)
{
    if (!transfer.pieceSize || *transfer.pieceSize <= 0)
        return std::numeric_limits<qint64>::max();
    qint64 total = 0;
    for (const FileEntry& entry : transfer.files) {
        if (transfer.filesDone.count(entry.index))
            continue;
        const auto done = live.done.find(entry.index);
        // Pieces requested but not yet written still count: 10 pieces with 4 done leave 6.
        total += PieceWriter::pieceCount(entry.size, *transfer.pieceSize)
            - (done == live.done.end() ? 0 : qint64(done->second.size()));
    }
    return total;
}
