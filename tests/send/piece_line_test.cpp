#include "../net/raw_socket.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"
#include "send/file_reader.h"
#include "send/piece_line.h"
#include "support/wait_for.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

using rawsock::Fd;
using testsupport::waitFor;

namespace {

struct Served {
    qint64 file = 0;
    qint64 index = 0;
    QByteArray bytes;
};

std::optional<Served> readPiece(int fd, const WireCrypto& crypto)
{
    const auto body = rawsock::readFrame(fd);
    if (!body)
        return std::nullopt;
    const WireMessage m = crypto.open(*body);
    if (m.kind != WireKind::piece)
        return Served { -1, -1, m.header };
    const auto header = m.decode<PieceHeader>();
    if (!header)
        return std::nullopt;
    return Served { header->file, header->index, m.payload };
}

} // namespace

// A receiver that reads nothing for a while: the line reads ahead only a
// bounded amount, then serves every piece, in the order asked, once the
// receiver reads again.
TEST(PieceLine, AStalledLinkHoldsOnlyAFewFramesAndThenGetsEveryPieceInOrder)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    constexpr qint64 pieceSize = 1 << 20;
    constexpr qint64 pieces = 48;
    QByteArray content(pieces * pieceSize - 123, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(content), content.size());
    }

    quint16 port = 0;
    Fd listener = rawsock::listenOn("127.0.0.1", port);
    const WireCrypto crypto(QUuid::createUuid(), WireCrypto::key(QByteArray("0123456789abcdef")));
    auto link = std::make_shared<PeerLink>("127.0.0.1", port, crypto);
    link->start();
    Fd peer = rawsock::acceptOne(listener.get());
    ASSERT_TRUE(waitFor([&] { return link->didBecomeReady(); }));

    auto line = std::make_shared<PieceLine>(link, std::make_shared<FileReader>());
    // Two requests, the second asking backwards, plus numbers naming no piece.
    std::vector<qint64> first, second;
    for (qint64 i = 0; i < pieces / 2; ++i)
        first.push_back(i);
    first.push_back(pieces + 5);
    for (qint64 i = pieces - 1; i >= pieces / 2; --i)
        second.push_back(i);
    second.insert(second.begin() + 3, -1);
    line->add({ path, content.size(), 0, pieceSize, first });
    line->add({ path, content.size(), 0, pieceSize, second });

    // Serving stops by itself when the link is full.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_GT(line->waitingBytes(), 0);
    EXPECT_LE(line->waitingBytes(), PieceLine::readAhead);

    std::vector<qint64> order;
    for (qint64 n = 0; n < pieces; ++n) {
        const auto got = readPiece(peer.get(), crypto);
        ASSERT_TRUE(got) << "after " << n << " pieces";
        ASSERT_EQ(got->file, 0);
        const PieceSpan span = *pieceSpan(content.size(), pieceSize, got->index);
        ASSERT_EQ(got->bytes, content.mid(span.offset, span.length)) << "piece " << got->index;
        order.push_back(got->index);
    }
    std::vector<qint64> asked = first;
    asked.pop_back();
    for (const qint64 i : second)
        if (i >= 0)
            asked.push_back(i);
    EXPECT_EQ(order, asked);
    EXPECT_TRUE(waitFor([&] { return line->waitingBytes() == 0; }));

    // A file that cannot be read gives one error for its request; the next
    // request is served.
    line->add({ dir.filePath(QStringLiteral("missing.bin")), content.size(), 1, pieceSize, { 0, 1, 2 } });
    line->add({ path, content.size(), 0, pieceSize, { 3 } });
    const auto error = readPiece(peer.get(), crypto);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->file, -1);
    EXPECT_TRUE(error->bytes.contains("missing.bin")) << error->bytes.toStdString();
    const auto after = readPiece(peer.get(), crypto);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->index, 3);

    // Once the link is gone, what was asked is dropped and nothing waits.
    line->add({ path, content.size(), 0, pieceSize, first });
    link->cancel();
    link.reset();
    EXPECT_TRUE(waitFor([&] {
        QThreadPool::globalInstance()->waitForDone();
        return line->waitingBytes() == 0;
    }));
}
