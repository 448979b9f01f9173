/*
 * Runs streams of length-prefixed frames through FrameSplitter and checks which bodies come out
 * and with which result. framed() builds the stream, feed() cuts it into reads and carries back
 * the copied bodies and the last result in a Split. Each test repeats its stream with more than
 * one read size, so a frame boundary may fall anywhere in a read, even inside the four length
 * bytes.
 */
#include "net/frame_splitter.h"
#include "net/wire_crypto.h"

#include <QtEndian>
#include <gtest/gtest.h>
#include <vector>

namespace {

QByteArray framed(const QByteArray& body)
{
    // The length is four bytes, highest first, and counts the body alone: a body of 1000 bytes
    // gets 00 00 03 e8 and makes a frame of 1004 bytes.
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), out.data());
    return out + body;
}

QByteArray body(qsizetype size, char fill)
{
    return QByteArray(size, fill);
}

struct Split {
    std::vector<QByteArray> bodies;
    FrameSplitter::Result end = FrameSplitter::Result::ok;
};

// Feeds the stream in reads of `readSize`, a large body's rest straight into
// its buffer as the link does.
Split feed(const QByteArray& stream, qsizetype readSize, qsizetype directMinimum = 1 << 20)
{
    Split out;
    FrameSplitter splitter;
    // The bytes are copied out of the view, so the later comparison does not depend on how long
    // the splitter keeps them.
    const FrameSplitter::BodyHandler keep = [&](QByteArrayView b) {
        out.bodies.emplace_back(b.data(), b.size());
        return true;
    };
    qsizetype at = 0;
    while (at < stream.size() && out.end == FrameSplitter::Result::ok) {
        const qsizetype n = std::min(readSize, stream.size() - at);
        qsizetype room = 0;
        if (char* direct = splitter.directSpace(directMinimum, &room)) {
            // The copy stops where the body's space ends. With 4096 bytes to read and room for 10,
            // ten are taken and the next frame's bytes wait for the next pass.
            const qsizetype take = std::min(n, room);
            std::memcpy(direct, stream.constData() + at, size_t(take));
            at += take;
            out.end = splitter.filledDirect(take, keep);
        } else {
            out.end = splitter.consume(stream.constData() + at, n, keep);
            at += n;
        }
    }
    return out;
}

} // namespace

TEST(FrameSplitter, FindsTheSameFramesWhateverTheReadSizes)
{
    // The last body is longer than the largest fixed read of 65,536 bytes, so it spans at least
    // two of those reads.
    const std::vector<QByteArray> bodies { body(WireCrypto::minFrameBody, 'a'), body(1000, 'b'),
        body(WireCrypto::minFrameBody + 3, 'c'), body(70'000, 'd') };
    QByteArray stream;
    for (const auto& b : bodies)
        stream += framed(b);
    // Reads of one and three bytes cut through a length, the first read of four ends exactly
    // behind one, and stream.size() brings all frames in one call.
    for (qsizetype readSize : { qsizetype(1), qsizetype(3), qsizetype(4), qsizetype(45), qsizetype(4096),
             qsizetype(65'536), stream.size() }) {
        for (qsizetype directMinimum : { qsizetype(1), qsizetype(1) << 20 }) {
            SCOPED_TRACE(testing::Message() << "reads of " << readSize << ", direct from " << directMinimum);
            const Split split = feed(stream, readSize, directMinimum);
            EXPECT_EQ(split.end, FrameSplitter::Result::ok);
            EXPECT_EQ(split.bodies, bodies);
        }
    }
}

TEST(FrameSplitter, RefusesALengthOutsideTheBoundsBeforeBufferingIt)
{
    struct Case {
        const char* name;
        quint32 length;
    };
    const Case cases[] = {
        { "zero", 0 },
        { "one short of the smallest", WireCrypto::minFrameBody - 1 },
        { "one past the largest", WireCrypto::maxFrameBody + 1 },
        { "all ones", 0xffff'ffffu },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray stream = framed(body(WireCrypto::minFrameBody, 'x'));
        QByteArray bad(4, '\0');
        qToBigEndian<quint32>(c.length, bad.data());
        stream += bad;
        for (qsizetype readSize : { qsizetype(1), stream.size() }) {
            const Split split = feed(stream, readSize);
            EXPECT_EQ(split.end, FrameSplitter::Result::badLength);
            // The frame before the bad length still arrives, and nothing
            // waits to be filled for the bad one.
            EXPECT_EQ(split.bodies.size(), 1u);
        }
        FrameSplitter splitter;
        qsizetype room = 0;
        EXPECT_EQ(splitter.consume(stream.constData(), stream.size(), [](QByteArrayView) { return true; }),
            FrameSplitter::Result::badLength);
        // Asked with a minimum of zero, so a null answer cannot come from the minimum being too
        // high.
        EXPECT_EQ(splitter.directSpace(0, &room), nullptr);
    }
}

TEST(FrameSplitter, StopsAtTheBodyWhoseHandlerSaysSo)
{
    QByteArray stream;
    for (char c : { 'a', 'b', 'c' })
        stream += framed(body(WireCrypto::minFrameBody, c));
    for (qsizetype readSize : { qsizetype(1), stream.size() }) {
        SCOPED_TRACE(readSize);
        FrameSplitter splitter;
        std::vector<char> seen;
        FrameSplitter::Result end = FrameSplitter::Result::ok;
        for (qsizetype at = 0; at < stream.size() && end == FrameSplitter::Result::ok; at += readSize) {
            end = splitter.consume(
                stream.constData() + at, std::min(readSize, stream.size() - at), [&](QByteArrayView b) {
                    seen.push_back(b.front());
                    // The letter is recorded before the refusal, so 'b' is in the list, while 'c'
                    // is not, even when it came in the same read.
                    return b.front() != 'b';
                });
        }
        EXPECT_EQ(end, FrameSplitter::Result::stopped);
        EXPECT_EQ(seen, (std::vector<char> { 'a', 'b' }));
    }
}
