#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <functional>

// Splits the byte stream of a link into frame bodies: a big-endian u32
// length, then that many bytes, of which the first 16 are the transfer id. A
// length outside the frame bounds is refused before any of its body is
// buffered, and a frame's id is judged (idHandler) before any more of it is
// taken, so a number from a peer never decides an allocation. Until
// takeWhole is set, a gathered body's buffer grows with the bytes that
// arrive, doubling, never past the announced length. Owned by one link and
// used on its queue only; no I/O, so tests and fuzzers feed it bytes directly.
class FrameSplitter {
public:
    enum class Result {
        // Every byte taken; more may follow.
        ok,
        // A length field outside the bounds: the stream cannot go on.
        badLength,
        // A handler asked to stop; the bytes after that point were left.
        stopped,
    };
    // Called with each whole body, which is valid only during the call;
    // returns false to stop splitting (the link closed, or holds back).
    using BodyHandler = std::function<bool(QByteArrayView body)>;
    // Called with each frame's 16-byte id before the rest of its body is
    // taken; returns false to refuse the frame and stop.
    using IdHandler = std::function<bool(QByteArrayView id)>;

    // The first step of a body buffer that grows with what arrives.
    static constexpr qsizetype firstStep = 65'536;

    IdHandler idHandler;
    // Set once the peer has shown its key: a gathered body then gets its
    // whole announced size at once.
    bool takeWhole = false;

    // Takes `count` more bytes of the stream. Bodies lying wholly inside them
    // are handed over where they lie; a body that goes on past them is
    // gathered in a buffer of its own. `used`, when given, tells how many
    // bytes were taken (fewer than `count` only when stopped).
    Result consume(const char* bytes, qsizetype count, const BodyHandler& onBody, qsizetype* used = nullptr);

    // While a gathered body whose id was judged still misses at least
    // `minimum` bytes: where the next ones go, `*room` of them, so a large
    // body is read straight in. Null otherwise.
    char* directSpace(qsizetype minimum, qsizetype* room);
    // `count` bytes were written at directSpace(); hands the body over when
    // it is whole.
    Result filledDirect(qsizetype count, const BodyHandler& onBody);

    // Forgets a partial length or body and lets go of its buffer.
    void reset();

    // The bytes held for a body being gathered.
    qsizetype bufferBytes() const { return body_.capacity(); }

private:
    void grow();
    Result finishBody(const BodyHandler& onBody);

    std::array<char, 4> lengthBytes_ {};
    int lengthHave_ = 0;
    qsizetype bodyLength_ = 0; // 0 between frames
    QByteArray body_;
    qsizetype bodyHave_ = 0;
};
