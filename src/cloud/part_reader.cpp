/*
 * Turns one part of a file into sealed chunks of at most CloudUpload::chunkSize bytes, made one
 * ahead of the sender. ChunkSource::next() hands out the chunk a pool job has made and starts the
 * job for the following one; that job runs PartReader::next(), which reads plain pieces, seals
 * them and keeps what does not fit in carry_. No lock guards the reader, so while a job runs only
 * that job may touch it, and putBack() and the destructor settle the job first.
 */
#include "part_reader.h"

#include "cloud/cloud_seal.h"
#include "model/cloud_error.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QThreadPool>

PartReader::PartReader(QFile& file, const CloudUpload::Part& part, const CloudUpload::PartLayout& layout)
    : file_(file)
    , part_(part)
    , layout_(layout)
    , fileName_(QFileInfo(part.path).fileName())
    , piece_(part.firstPiece)
{
}

QByteArray PartReader::next(QByteArray reuse)
{
    QByteArray chunk;
    if (reuse.isDetached()) {
        chunk = std::move(reuse);
        chunk.resize(0);
    }
    chunk.reserve(qsizetype(std::min<qint64>(CloudUpload::chunkSize, pending() + layout_.sealedLength)));
    const qsizetype carried = std::min<qsizetype>(pending(), CloudUpload::chunkSize);
    chunk.append(QByteArrayView(carry_).sliced(head_, carried));
    head_ += carried;
    if (pending() == 0) {
        carry_.resize(0);
        head_ = 0;
    }
    // A new piece is sealed only while nothing is pending, so carry_ is free to be overwritten.
    // With chunks of 100 bytes and sealed pieces of 40, the third piece does not fit at 80: it is
    // sealed in carry_, 20 bytes fill the chunk and 20 open the next one.
    while (pending() == 0 && chunk.size() < CloudUpload::chunkSize && read_ < layout_.plainLength) {
        const qint64 n = std::min(layout_.plainLength - read_, part_.piece);
        const qsizetype sealed = qsizetype(n) + CloudSeal::overhead;
        const bool fits = chunk.size() + sealed <= CloudUpload::chunkSize;
        char* box;
        if (fits) {
            chunk.resize(chunk.size() + sealed);
            // Taken after the resize, which may move the buffer.
            box = chunk.data() + chunk.size() - sealed;
        } else {
            carry_.resize(sealed);
            box = carry_.data();
        }
        readPiece(n);
        if (!CloudSeal::sealInto(plain_, part_.key, CloudSeal::aad(part_.fileIndex, piece_), box))
            throw CloudError(QStringLiteral("Couldn’t encrypt"));
        ++piece_;
        read_ += n;
        if (!fits) {
            head_ = CloudUpload::chunkSize - chunk.size();
            chunk.append(QByteArrayView(carry_).first(head_));
        }
    }
    return chunk;
}

void PartReader::putBack(QByteArrayView rest)
{
    if (rest.isEmpty())
        return;
    QByteArray joined;
    joined.reserve(rest.size() + pending());
    joined.append(rest);
    joined.append(QByteArrayView(carry_).sliced(head_));
    carry_ = std::move(joined);
    head_ = 0;
}

void PartReader::readPiece(qint64 n)
{
    plain_.resize(n);
    qint64 got = 0;
    // A read may return fewer bytes than asked for; only the end of the file or an error stops the
    // loop early.
    while (got < n) {
        const qint64 r = file_.read(plain_.data() + got, n - got);
        if (r <= 0)
            break;
        got += r;
    }
    if (got < n)
        throw CloudError(QStringLiteral("%1 changed while uploading").arg(fileName_));
}

ChunkSource::ChunkSource(PartReader& reader)
    : reader_(reader)
{
}

ChunkSource::~ChunkSource()
{
    settle();
}

QCoro::Task<ChunkSource::Chunk> ChunkSource::next()
{
    if (!ahead_)
        start();
    QFuture<Chunk> future = *ahead_;
    const Chunk chunk = co_await future;
    ahead_.reset();
    // The caller is done with the chunk before this one: its buffer
    // takes the chunk after this one.
    QByteArray spare = std::exchange(given_, chunk.bytes);
    if (!chunk.last && !chunk.bytes.isEmpty())
        start(std::move(spare));
    co_return chunk;
}

void ChunkSource::putBack(QByteArrayView rest)
{
    if (rest.isEmpty())
        return;
    std::optional<Chunk> ahead;
    if (ahead_) {
        settle();
        ahead = ahead_->result();
        ahead_.reset();
    }
    // Each put-back goes in front of what is pending, so the later chunk goes in first: with C
    // read ahead and D carried, returning B leaves B, C, D.
    if (ahead)
        reader_.putBack(ahead->bytes);
    reader_.putBack(rest);
}

void ChunkSource::start(QByteArray spare)
{
    auto promise = std::make_shared<QPromise<Chunk>>();
    ahead_ = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([this, promise, spare = std::move(spare)]() mutable {
        // An exception must not leave the pool thread; stored here, it is thrown again where the
        // future's result is taken.
        try {
            QByteArray bytes = reader_.next(std::move(spare));
            promise->addResult(Chunk { std::move(bytes), reader_.bytesRead(), reader_.drained() });
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
}

void ChunkSource::settle() noexcept
{
    if (!ahead_)
        return;
    try {
        ahead_->waitForFinished();
    } catch (...) {
    }
}
