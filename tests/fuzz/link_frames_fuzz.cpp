// The bytes a peer sends down a link: split into frames by the link's own
// splitter, arriving in reads of sizes the input chooses (large bodies read
// straight into their buffer, as the link does), each frame checked against
// the link's transfer and opened with its key, each message decoded.
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// The link reads a body straight in from 64 KiB on; the fuzzer's inputs are
// small, so it takes that path from a few bytes on.
constexpr qsizetype directMinimum = 16;

struct Outcome {
    std::vector<QByteArray> bodies;
    FrameSplitter::Result end = FrameSplitter::Result::ok;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What the link does with one body: the first names the transfer whose key
// it uses; any other transfer, or a box that does not open, ends the link.
bool handleFrame(QByteArrayView body, std::optional<WireCrypto>& crypto)
{
    const auto id = uuidFromData(body);
    if (!id)
        return false;
    if (!crypto) {
        if (*id != fuzz::knownCrypto().transferID())
            return false;
        crypto = fuzz::knownCrypto();
    }
    if (*id != crypto->transferID())
        return false;
    try {
        const WireMessage message = crypto->open(body);
        FUZZ_CHECK(message.plaintextSize() == body.size() - WireCrypto::overhead);
        fuzz::decodeEveryHeader(message);
    } catch (const KestroveError&) {
        return false;
    }
    return true;
}

Outcome split(QByteArrayView stream, const std::vector<qsizetype>& reads)
{
    Outcome outcome;
    FrameSplitter splitter;
    const FrameSplitter::BodyHandler onBody = [&](QByteArrayView body) {
        FUZZ_CHECK(body.size() >= qsizetype(WireCrypto::minFrameBody));
        FUZZ_CHECK(body.size() <= qsizetype(WireCrypto::maxFrameBody));
        outcome.bodies.emplace_back(body.data(), body.size());
        return true;
    };
    qsizetype at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        qsizetype wanted = i < reads.size() ? reads[i] : stream.size() - at;
        wanted = std::min(wanted, stream.size() - at);
        qsizetype room = 0;
        if (char* direct = splitter.directSpace(directMinimum, &room)) {
            // A gathered body never asks for more than it misses.
            const qsizetype n = std::min(wanted, room);
            std::memcpy(direct, stream.data() + at, size_t(n));
            at += n;
            outcome.end = splitter.filledDirect(n, onBody);
        } else {
            outcome.end = splitter.consume(stream.data() + at, wanted, onBody);
            at += wanted;
        }
        if (outcome.end != FrameSplitter::Result::ok)
            break;
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Read sizes from the end of the input, the stream from the rest.
    std::vector<qsizetype> reads(input.ConsumeIntegralInRange<size_t>(0, 8));
    for (auto& n : reads)
        n = input.ConsumeIntegralInRange<qsizetype>(1, 300);
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const QByteArrayView stream(rest.data(), qsizetype(rest.size()));

    // However the stream was cut into reads, the splitter finds the same
    // frames and the same end. (A body still being gathered may be as large
    // as its length announced, so each split costs; two are enough.)
    const Outcome chunked = split(stream, reads);
    const Outcome whole = split(stream, {});
    FUZZ_CHECK(chunked == whole);
    // The link opens them in order and ends at the first it refuses; what it
    // does with a body never changes how the next is split.
    std::optional<WireCrypto> crypto;
    for (const QByteArray& body : chunked.bodies) {
        if (!handleFrame(body, crypto))
            break;
    }
    return 0;
}
