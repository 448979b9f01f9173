#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <functional>

// Splits the byte stream of a link into frame bodies: a big-endian u32
// length, then that many bytes. A length outside the frame bounds is refused
// before any of its body is buffered, so a number from a peer never decides
// an allocation. Owned by one link and used on its queue only; no I/O, so
// tests and fuzzers feed it bytes directly.
class FrameSplitter {
public:
    enum class Result {
        // Every byte taken; more may follow.
        ok,
        // A length field outside the bounds: the stream cannot go on.
        badLength,
        // The body handler asked to stop; the bytes after that body were left.
        stopped,
    };
    // Called with each whole body, which is valid only during the call;
    // returns false to stop splitting (the link closed meanwhile).
    using BodyHandler = std::function<bool(QByteArrayView body)>;

    // Takes `count` more bytes of the stream. Bodies lying wholly inside them
    // are handed over where they lie; a body that goes on past them is
    // gathered in a buffer of its announced size.
    Result consume(const char* bytes, qsizetype count, const BodyHandler& onBody);

    // While a gathered body still misses at least `minimum` bytes: where the
    // missing bytes go, `*room` of them, so a large body is read straight in.
    // Null otherwise.
    char* directSpace(qsizetype minimum, qsizetype* room);
    // `count` bytes were written at directSpace(); hands the body over when
    // it is whole.
    Result filledDirect(qsizetype count, const BodyHandler& onBody);

    // Forgets a partial length or body.
    void reset();

private:
    Result finishBody(const BodyHandler& onBody);

    std::array<char, 4> lengthBytes_ {};
    int lengthHave_ = 0;
    QByteArray body_;
    qsizetype bodyHave_ = 0;
};
