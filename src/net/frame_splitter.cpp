#include "frame_splitter.h"

#include "net/wire_crypto.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>

FrameSplitter::Result FrameSplitter::consume(
    const char* bytes, qsizetype count, const BodyHandler& onBody, qsizetype* used)
{
    const char* const begin = bytes;
    const auto done = [&](Result result) {
        if (used)
            *used = bytes - begin;
        return result;
    };
    while (count > 0) {
        if (bodyLength_ == 0) {
            quint32 length;
            if (lengthHave_ == 0 && count >= 4) {
                length = qFromBigEndian<quint32>(bytes);
                bytes += 4;
                count -= 4;
            } else {
                const qsizetype take = std::min<qsizetype>(4 - lengthHave_, count);
                std::memcpy(lengthBytes_.data() + lengthHave_, bytes, size_t(take));
                lengthHave_ += int(take);
                bytes += take;
                count -= take;
                if (lengthHave_ < 4)
                    return done(Result::ok);
                lengthHave_ = 0;
                length = qFromBigEndian<quint32>(lengthBytes_.data());
            }
            // Checked before any of the body is buffered.
            if (length < WireCrypto::minFrameBody || length > WireCrypto::maxFrameBody)
                return done(Result::badLength);
            if (count >= qsizetype(length)) {
                // Whole frame in these bytes: judged and handed over where it lies.
                const QByteArrayView body(bytes, qsizetype(length));
                bytes += length;
                count -= length;
                if (idHandler && !idHandler(body.first(WireCrypto::idSize)))
                    return done(Result::stopped);
                if (!onBody(body))
                    return done(Result::stopped);
                continue;
            }
            // The id comes first, into a buffer of its own size: the length
            // sizes nothing until the id is judged.
            bodyLength_ = qsizetype(length);
            body_ = QByteArray(WireCrypto::idSize, Qt::Uninitialized);
            bodyHave_ = 0;
        }
        if (bodyHave_ == body_.size())
            grow();
        const qsizetype take = std::min(count, body_.size() - bodyHave_);
        std::memcpy(body_.data() + bodyHave_, bytes, size_t(take));
        bodyHave_ += take;
        bytes += take;
        count -= take;
        if (bodyHave_ == WireCrypto::idSize && body_.size() == WireCrypto::idSize) {
            if (idHandler && !idHandler(QByteArrayView(body_)))
                return done(Result::stopped);
        } else if (bodyHave_ == bodyLength_ && finishBody(onBody) == Result::stopped) {
            return done(Result::stopped);
        }
    }
    return done(Result::ok);
}

void FrameSplitter::grow()
{
    // Before the peer has shown its key the buffer doubles with what arrived,
    // so an announced length costs at most twice what was really sent.
    const qsizetype size = takeWhole ? bodyLength_ : std::min(bodyLength_, std::max(2 * bodyHave_, firstStep));
    // reserve() asks for exactly this much, where growing through resize()
    // alone would round up.
    body_.reserve(size);
    body_.resize(size);
}

char* FrameSplitter::directSpace(qsizetype minimum, qsizetype* room)
{
    if (bodyLength_ == 0 || bodyHave_ < WireCrypto::idSize || bodyLength_ - bodyHave_ < minimum)
        return nullptr;
    if (bodyHave_ == body_.size())
        grow();
    *room = body_.size() - bodyHave_;
    return body_.data() + bodyHave_;
}

FrameSplitter::Result FrameSplitter::filledDirect(qsizetype count, const BodyHandler& onBody)
{
    bodyHave_ += count;
    if (bodyHave_ == bodyLength_)
        return finishBody(onBody);
    return Result::ok;
}

void FrameSplitter::reset()
{
    body_ = QByteArray();
    bodyHave_ = 0;
    bodyLength_ = 0;
    lengthHave_ = 0;
}

FrameSplitter::Result FrameSplitter::finishBody(const BodyHandler& onBody)
{
    const QByteArray body = std::move(body_);
    body_ = QByteArray();
    bodyHave_ = 0;
    bodyLength_ = 0;
    return onBody(body) ? Result::ok : Result::stopped;
}
