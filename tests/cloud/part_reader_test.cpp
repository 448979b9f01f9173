#include "cloud/cloud_seal.h"
#include "cloud/part_reader.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr qint64 MiB = 1 << 20;

// A file of four pieces of 5 MiB (the last one 3 MiB): three sealed pieces
// fill most of the first 16 MiB chunk and the fourth straddles its end.
struct Fixture {
    QTemporaryDir dir;
    QByteArray plain;
    CloudUpload::Part part;
    CloudUpload::PartLayout layout;
    QFile file;

    Fixture()
    {
        plain.resize(18 * MiB);
        QRandomGenerator random(41);
        random.fillRange(reinterpret_cast<quint32*>(plain.data()), plain.size() / 4);
        const QString path = QDir(dir.path()).filePath(QStringLiteral("cut.mov"));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(plain);
        out.close();
        part.path = path;
        part.fileSize = plain.size();
        part.fileIndex = 3;
        part.firstPiece = 0;
        part.pieces = 64;
        part.piece = 5 * MiB;
        for (size_t i = 0; i < part.key.size(); ++i)
            part.key[i] = (unsigned char)(i * 5 + 1);
        layout = *CloudUpload::partLayout(part.fileSize, part.firstPiece, part.pieces, part.piece);
        file.setFileName(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    }

    // Every sealed piece of `stream` opens at its place and gives the file's bytes.
    void expectWhole(const QByteArray& stream)
    {
        ASSERT_EQ(stream.size(), layout.sealedLength);
        qint64 at = 0;
        for (qint64 k = 0; k < layout.pieceCount; ++k) {
            SCOPED_TRACE(k);
            const qint64 n = std::min(part.piece, plain.size() - k * part.piece);
            const auto opened = CloudSeal::open(
                QByteArrayView(stream).sliced(at, n + CloudSeal::overhead), part.key, CloudSeal::aad(3, k));
            ASSERT_TRUE(opened);
            EXPECT_TRUE(*opened == plain.mid(k * part.piece, n));
            at += n + CloudSeal::overhead;
        }
    }
};

} // namespace

TEST(PartReader, ChunksHoldEveryPieceSealedInOrder)
{
    Fixture f;
    PartReader reader(f.file, f.part, f.layout);
    QByteArray stream;
    std::vector<qint64> sizes;
    for (QByteArray chunk = reader.next(); !chunk.isEmpty(); chunk = reader.next()) {
        sizes.push_back(chunk.size());
        stream += chunk;
    }
    EXPECT_EQ(sizes, (std::vector<qint64> { CloudUpload::chunkSize, f.layout.sealedLength - CloudUpload::chunkSize }));
    EXPECT_TRUE(reader.drained());
    EXPECT_EQ(reader.bytesRead(), f.plain.size());
    f.expectWhole(stream);
}

// What the provider did not take goes out again first, ahead of the part of
// a straddling piece held back for the next chunk.
TEST(PartReader, BytesPutBackGoOutBeforeTheRest)
{
    for (const qint64 back : { qint64(1), qint64(1000), qint64(6 * MiB), CloudUpload::chunkSize }) {
        SCOPED_TRACE(back);
        Fixture f;
        PartReader reader(f.file, f.part, f.layout);
        const QByteArray first = reader.next();
        ASSERT_EQ(first.size(), CloudUpload::chunkSize);
        reader.putBack(QByteArrayView(first).last(back));
        QByteArray stream = first.first(first.size() - back);
        for (QByteArray chunk = reader.next(); !chunk.isEmpty(); chunk = reader.next()) {
            EXPECT_LE(chunk.size(), CloudUpload::chunkSize);
            stream += chunk;
        }
        f.expectWhole(stream);
    }
}
