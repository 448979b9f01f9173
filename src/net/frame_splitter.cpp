#include "frame_splitter.h"

#include "net/wire_crypto.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>

FrameSplitter::Result FrameSplitter::consume(const char* bytes, qsizetype count, const BodyHandler& onBody)
{
    while (count > 0) {
        if (body_.isNull()) {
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
                    return Result::ok;
                lengthHave_ = 0;
                length = qFromBigEndian<quint32>(lengthBytes_.data());
            }
            // Checked before any of the body is buffered, so a length from a
            // hostile peer never decides an allocation.
            if (length < WireCrypto::minFrameBody || length > WireCrypto::maxFrameBody)
                return Result::badLength;
            if (count >= qsizetype(length)) {
                // Whole frame in these bytes: hand it over where it lies.
                const QByteArrayView body(bytes, qsizetype(length));
                bytes += length;
                count -= length;
                if (!onBody(body))
                    return Result::stopped;
                continue;
            }
            body_ = QByteArray(qsizetype(length), Qt::Uninitialized);
            bodyHave_ = 0;
        }
        const qsizetype take = std::min(count, body_.size() - bodyHave_);
        std::memcpy(body_.data() + bodyHave_, bytes, size_t(take));
        bodyHave_ += take;
        bytes += take;
        count -= take;
        if (bodyHave_ == body_.size() && finishBody(onBody) == Result::stopped)
            return Result::stopped;
    }
    return Result::ok;
}

char* FrameSplitter::directSpace(qsizetype minimum, qsizetype* room)
{
    if (body_.isNull() || body_.size() - bodyHave_ < minimum)
        return nullptr;
    *room = body_.size() - bodyHave_;
    return body_.data() + bodyHave_;
}

FrameSplitter::Result FrameSplitter::filledDirect(qsizetype count, const BodyHandler& onBody)
{
    bodyHave_ += count;
    if (bodyHave_ == body_.size())
        return finishBody(onBody);
    return Result::ok;
}

void FrameSplitter::reset()
{
    body_ = QByteArray();
    bodyHave_ = 0;
    lengthHave_ = 0;
}

FrameSplitter::Result FrameSplitter::finishBody(const BodyHandler& onBody)
{
    const QByteArray body = std::move(body_);
    body_ = QByteArray();
    bodyHave_ = 0;
    return onBody(body) ? Result::ok : Result::stopped;
}
