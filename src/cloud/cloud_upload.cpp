/*
 * Checks and converts arguments, then passes each storage operation to the back end chosen for its
 * provider. Part uploads do more here: piece numbers become a byte range, the file is opened at
 * the start of that range, and one PartReader feeds either a minted slot or the back end's own
 * upload. Numbers from settings, records and provider answers are checked first, so that a bad one
 * ends as a default or as none and not as an overflow.
 */
#include "cloud_upload.h"

#include "cloud/cloud_back_end.h"
#include "cloud/cloud_seal.h"
#include "cloud/dropbox_back_end.h"
#include "cloud/part_reader.h"
#include "model/cloud_error.h"
#include "platform/clock_sleep.h"
#include "platform/config.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QRegularExpression>
#include <cmath>

// The rules every provider shares; each provider's requests are its back
// end's. Each call is made into a local task and awaited apart: GCC 12 can
// destroy a converted argument of a call inside a co_await expression twice,
// so no co_await here holds one.

QCoro::Task<> CloudUpload::sleep(double seconds, CloudHTTP::Stop stop)
{
    auto waiting = platform::sleepFor(seconds, stop);
    co_await std::move(waiting);
    // A stop can end the wait early, so the flag is looked at again; otherwise a wait cut short
    // would look like one that ran its full time.
    CloudHTTP::throwIfStopped(stop);
}

// For example "8" gives 8, "0" and "-3" give 1, "1.5" and "abc" give 64, and a number above
// 1048576 is cut to that.
int CloudUpload::partPiecesFrom(const std::optional<QString>& value)
{
    if (!value)
        return 64;
    // The pattern comes first because toLongLong alone would also take a number with spaces around
    // it.
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    if (!whole.match(*value).hasMatch())
        return 64;
    bool okNumber = false;
    const qlonglong n = value->toLongLong(&okNumber);
    // Text that matched can fail here only by going past 64 bits; it then gives the default, not
    // the upper limit.
    if (!okNumber)
        return 64;
    return n >= 2 ? int(std::min<qlonglong>(n, 1 << 20)) : 1;
}

int CloudUpload::partPieces()
{
    return partPiecesFrom(platform::Config::current()->cloudPartPieces);
}

QCoro::Task<QString> CloudUpload::makeFolder(CloudProvider provider, QString name, QUuid id, QString token)
{
    const QString upperID = id.toString(QUuid::WithoutBraces).toUpper();
    auto making = CloudBackEnd::of(provider).makeFolder(name, upperID, token);
    co_return co_await std::move(making);
}

std::optional<qint64> CloudUpload::quotaNumber(const QJsonValue& value)
{
    if (value.isDouble()) {
        // NaN fails the comparison with its floor and the infinities fail the limits. 9.2e18 lies
        // a little below 2^63, so the cast is defined for each value that passes.
        const double d = value.toDouble();
        // Integers only, within 64 bits.
        if (d != std::floor(d) || d < -9.2e18 || d > 9.2e18)
            return std::nullopt;
        return qint64(d);
    }
    if (!value.isString())
        return std::nullopt;
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = value.toString();
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool okNumber = false;
    const qlonglong n = text.toLongLong(&okNumber);
    return okNumber ? std::optional<qint64>(n) : std::nullopt;
}

QCoro::Task<std::optional<qint64>> CloudUpload::freeSpace(CloudProvider provider, QString token)
{
    try {
        auto asking = CloudBackEnd::of(provider).freeSpace(token);
        co_return co_await std::move(asking);
    } catch (...) {
        // Unknown room is no failure: the caller skips its check.
    }
    co_return std::nullopt;
}

QCoro::Task<> CloudUpload::deleteFolder(CloudProvider provider, QString folder, QString token)
{
    auto deleting = CloudBackEnd::of(provider).deleteFolder(folder, token);
    co_await std::move(deleting);
}

// With 4 MiB pieces, a 10 MiB file, firstPiece 1 and pieces 64, the part starts at 4 MiB and holds
// the remaining 6 MiB: two pieces, the last one short, and 6291456 + 2 * 28 = 6291512 sealed
// bytes.
std::optional<CloudUpload::PartLayout> CloudUpload::partLayout(
    qint64 fileSize, qint64 firstPiece, qint64 pieces, qint64 piece)
{
    if (piece < 1 || piece > CloudSeal::maxPieceSize || pieces < 1 || firstPiece < 0 || fileSize < 0)
        return std::nullopt;
    PartLayout l;
    // A start equal to the file size passes and gives a part of no pieces and no bytes, which is
    // how an empty file is laid out.
    if (__builtin_mul_overflow(piece, firstPiece, &l.start) || l.start > fileSize)
        return std::nullopt;
    qint64 most = 0;
    // Too large a product is capped, not refused: the next line takes the smaller of it and what
    // is left of the file, so the cap cannot change the result.
    if (__builtin_mul_overflow(pieces, piece, &most))
        most = std::numeric_limits<qint64>::max();
    l.plainLength = std::min(fileSize - l.start, most);
    l.pieceCount = l.plainLength / piece + (l.plainLength % piece != 0 ? 1 : 0);
    if (__builtin_mul_overflow(l.pieceCount, qint64(CloudSeal::overhead), &l.sealedLength)
        || __builtin_add_overflow(l.sealedLength, l.plainLength, &l.sealedLength))
        return std::nullopt;
    return l;
}

QCoro::Task<QString> CloudUpload::uploadPart(Part part)
{
    CloudHTTP::throwIfStopped(part.stop);
    const auto layout = partLayout(part.fileSize, part.firstPiece, part.pieces, part.piece);
    if (!layout)
        throw CloudError(QStringLiteral("The cloud copy’s piece layout isn’t valid"));
    QFile file(part.path);
    if (!file.open(QIODevice::ReadOnly))
        throw CloudError(QStringLiteral("Couldn’t read %1").arg(QFileInfo(part.path).fileName()));
    if (!file.seek(layout->start))
        throw CloudError(QStringLiteral("Couldn’t read %1").arg(QFileInfo(part.path).fileName()));
    // The reader refers to `file`, and the callbacks and the source below refer to the reader. All
    // of them live in this coroutine's frame, so each upload has to be awaited here before
    // returning.
    PartReader reader(file, part, *layout);

    // A slot's progress callback carries no figure, so the count of plain bytes is taken from the
    // reader.
    if (part.slot) {
        auto pending21 = uploadToSlot(
            part.provider, *part.slot, part.slotLoc, layout->sealedLength, [&reader] { return reader.next(); },
            [&part, &reader] {
                if (part.progress)
                    part.progress(reader.bytesRead());
            },
            part.stop);
        co_return co_await std::move(pending21);
    }
    ChunkSource source(reader);
    auto uploading = CloudBackEnd::of(part.provider).uploadPart(part, source, *layout);
    co_return co_await std::move(uploading);
}

QCoro::Task<QString> CloudUpload::uploadSmall(
    CloudProvider provider, QByteArray data, QString name, QString folder, QString token, CloudHTTP::Stop stop)
{
    auto storing = CloudBackEnd::of(provider).uploadSmall(data, name, folder, token, stop);
    co_return co_await std::move(storing);
}

QCoro::Task<QString> CloudUpload::dropboxShare(QString path, QString token, CloudHTTP::Stop stop)
{
    auto sharing = DropboxBackEnd::share(path, token, stop);
    co_return co_await std::move(sharing);
}

QCoro::Task<CloudUpload::Slot> CloudUpload::mintSlot(
    CloudProvider provider, QString name, QString folder, QString token)
{
    auto minting = CloudBackEnd::of(provider).mintSlot(name, folder, token);
    co_return co_await std::move(minting);
}

QCoro::Task<bool> CloudUpload::liesIn(CloudProvider provider, QString ref, QString folder, QString token)
{
    // Nothing lies in an unnamed folder, and an empty name must not get as far as being compared
    // with a provider's answer.
    if (ref.isEmpty() || folder.isEmpty())
        co_return false;
    auto asking = CloudBackEnd::of(provider).liesIn(ref, folder, token);
    co_return co_await std::move(asking);
}

QCoro::Task<QString> CloudUpload::uploadToSlot(CloudProvider provider, QString slot, std::optional<QString> loc,
    qint64 size, NextChunk next, std::function<void()> progress, CloudHTTP::Stop stop)
{
    CloudHTTP::throwIfStopped(stop);
    auto storing = CloudBackEnd::of(provider).uploadToSlot(slot, loc, size, next, progress, stop);
    co_return co_await std::move(storing);
}
