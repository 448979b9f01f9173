// Turning one piece request into piece messages.

#include "net/wire_crypto.h"
#include "platform/debug_log.h"
#include "sender.h"

#include <QFileInfo>
#include <QThreadPool>

namespace {

// Larger pieces would not fit a frame with room to spare.
constexpr qint64 maxPieceSize = 16 * 1024 * 1024;

} // namespace

void Sender::serve(const RequestHeader& request, const OutgoingTransfer& transfer, const LinkPtr& link)
{
    if (request.file < 0 || request.file >= qint64(transfer.files.size()) || request.file >= transfer.paths.size()
        || request.pieceSize < 1 || request.pieceSize > maxPieceSize)
        return;
    const QString path = transfer.paths[qsizetype(request.file)];
    const qint64 size = transfer.files[size_t(request.file)].size;

    // One work item per request: the pieces of one request leave in the order
    // asked, while requests on other links of the receiver are read in parallel.
    QThreadPool::globalInstance()->start([request, path, size, reader = reader_, link] {
        for (const qint64 index : request.indices) {
            // Numbers that name no piece of the file are skipped without an answer.
            const std::optional<PieceSpan> span = pieceSpan(size, request.pieceSize, index);
            if (!span)
                continue;
            // The piece is read straight into the frame it travels in and
            // sealed there: disk, frame and socket, no other copy.
            WireCrypto::Unsealed frame = WireCrypto::unsealed(WireKind::piece,
                WireMessage::encodeHeader(PieceHeader { request.file, index }.toJson()), qsizetype(span->length));
            if (!reader->read(path, span->offset, frame.payloadSize(), frame.payload())) {
                const QString name = QFileInfo(path).fileName();
                link->send(WireMessage(WireKind::error,
                    ErrorHeader { QStringLiteral("Couldn’t read %1 on the sender’s computer.").arg(name) }));
                return;
            }
            link->send(std::move(frame));
        }
    });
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
