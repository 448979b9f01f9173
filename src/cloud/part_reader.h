#pragma once

#include "cloud/cloud_upload.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>
#include <optional>

class QFile;

// Reads a part's pieces in order and seals them straight into the outgoing
// chunk; only a piece that straddles two chunks is sealed aside and copied.
// Used by one upload at a time: by its thread, or by the pool thread of its
// ChunkSource while that reads ahead.
class PartReader {
public:
    // `file`, `part` and `layout` outlive the reader.
    PartReader(QFile& file, const CloudUpload::Part& part, const CloudUpload::PartLayout& layout);

    qint64 bytesRead() const { return read_; }
    bool drained() const { return read_ >= layout_.plainLength && pending() == 0; }

    // The next chunk, empty once everything went out. It is made in `reuse`
    // when nothing else holds that: a fresh 16 MiB block costs a page fault
    // per page on first touch and a return to the system afterwards. Throws
    // CloudError when the file is short or a piece cannot be sealed.
    QByteArray next(QByteArray reuse = {});

    // Bytes the provider did not take go out again first.
    void putBack(QByteArrayView rest);

private:
    qsizetype pending() const { return carry_.size() - head_; }
    void readPiece(qint64 n);

    QFile& file_;
    const CloudUpload::Part& part_;
    const CloudUpload::PartLayout& layout_;
    QString fileName_;
    qint64 piece_;
    qint64 read_ = 0;
    QByteArray plain_;
    // Sealed bytes waiting for the next chunk, from carry_[head_] on.
    QByteArray carry_;
    qsizetype head_ = 0;
};

// Reads and seals the next chunk on a pool thread while the one before is
// on its way, so the uploading thread only sends. Owned by the upload's
// frame; the back end's part upload uses it on the uploading thread.
class ChunkSource {
public:
    struct Chunk {
        QByteArray bytes;
        // Plain bytes read once this chunk was made, and whether it was the last.
        qint64 readSoFar = 0;
        bool last = false;
    };

    explicit ChunkSource(PartReader& reader);
    // The pool thread uses the reader, which lives in the caller's frame.
    ~ChunkSource();
    ChunkSource(const ChunkSource&) = delete;
    ChunkSource& operator=(const ChunkSource&) = delete;

    QCoro::Task<Chunk> next();

    // Bytes the provider did not take go out again first, before anything
    // read ahead.
    void putBack(QByteArrayView rest);

private:
    void start(QByteArray spare = {});
    // Waits for the pool thread; a failure it stored stays for result().
    void settle() noexcept;

    PartReader& reader_;
    std::optional<QFuture<Chunk>> ahead_;
    // The chunk handed out last.
    QByteArray given_;
};
