// Turning one piece request into piece messages.

#include "piece_line.h"
#include "platform/debug_log.h"
#include "sender.h"

namespace {

// Larger pieces would not fit a frame with room to spare.
constexpr qint64 maxPieceSize = 16 * 1024 * 1024;

} // namespace

bool Sender::serve(const RequestHeader& request, const OutgoingTransfer& transfer, const LinkPtr& link)
{
    if (request.file < 0 || request.file >= qint64(transfer.files.size()) || request.file >= transfer.paths.size()
        || request.pieceSize < 1 || request.pieceSize > maxPieceSize)
        return true;
    // Each link serves its requests in the order they came, reading ahead
    // only a few frames, while the other links of the receiver are read in
    // parallel.
    std::shared_ptr<PieceLine>& line = lines_[link.get()];
    if (!line || !line->isFor(link))
        line = std::make_shared<PieceLine>(link, reader_);
    return line->add(PieceLine::Request { transfer.paths[qsizetype(request.file)],
        transfer.files[size_t(request.file)].size, request.file, request.pieceSize, request.indices });
}

bool Sender::withholds(const RequestHeader& request, const OutgoingTransfer& transfer)
{
    if (!testStall_ || transfer.files.empty())
        return false;
    const qint64 last = qint64(transfer.files.size()) - 1;
    if (request.file != last || request.pieceSize < 1)
        return false;
    const qint64 size = transfer.files.back().size;
    const qint64 lastPiece = size > 0 ? (size - 1) / request.pieceSize : 0;
    if (std::find(request.indices.begin(), request.indices.end(), lastPiece) == request.indices.end())
        return false;
    const bool serveIt = *testStall_ == QLatin1String("once") ? testStallDone_ : testSawHello_;
    if (serveIt)
        return false;
    testStallDone_ = true;
    debugLog(QStringLiteral("test: sender ignoring the last piece"));
    return true;
}
