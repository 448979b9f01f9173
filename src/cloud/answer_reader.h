#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <utility>

// Reads one HTTP/1.1 answer from a server's bytes as they arrive, for the
// client that sends large upload bodies (BodyClient). What a server sends is
// outside input, so the reader is strict and bounded: a head (status line
// and headers) of at most 64 KiB and 100 headers, CRLF line ends, no folded
// lines, one agreed Content-Length or "chunked" alone, chunk sizes within
// 60 bits, and a body kept up to a cap the caller sets. Anything else fails
// the answer, and the connection it came on is not used again. Interim 1xx
// answers (other than 101) are skipped. One object per answer, one thread.
class AnswerReader {
public:
    enum class State { head, body, done, failed };

    static constexpr qsizetype headLimit = 64 * 1024;
    static constexpr int headerLimit = 100;

    // `bodyCap`: body bytes kept; a longer body ends the answer there with
    // `overflow`. `bodiless`: the request was a HEAD, so no body follows
    // whatever the headers announce.
    explicit AnswerReader(qsizetype bodyCap, bool bodiless = false);

    // Takes bytes of the answer in order; returns how many it used. It stops
    // at the answer's end (done) or at a failure: bytes after the end are
    // not part of this answer.
    qsizetype feed(QByteArrayView bytes);
    // The server closed the connection: a body that runs until the close
    // ends here; any other unfinished answer fails.
    void closed();

    State state() const { return state_; }
    // Whether any byte was taken: a connection that closes before is one the
    // server dropped, not one that answered badly.
    bool started() const { return started_; }
    int status() const { return status_; }
    // The first header of that name in any letter case; empty when absent.
    QByteArray header(QByteArrayView name) const;
    const QList<std::pair<QByteArray, QByteArray>>& headers() const { return headers_; }
    const QByteArray& body() const { return body_; }
    bool overflow() const { return overflow_; }
    // Whether the connection may carry another request after this answer.
    bool reusable() const { return state_ == State::done && keepAlive_ && !overflow_; }
    // Why the answer failed, for logs.
    const char* failure() const { return failure_; }

private:
    enum class Framing { none, length, chunked, untilClose };
    enum class Chunk { size, data, dataEnd, trailers };

    qsizetype feedHead(QByteArrayView bytes);
    qsizetype feedBody(QByteArrayView bytes);
    qsizetype feedChunked(QByteArrayView bytes);
    bool parseHead(QByteArrayView head);
    bool parseChunkSize(QByteArrayView line);
    qsizetype keep(QByteArrayView bytes);
    void fail(const char* why);
    void finish();

    qsizetype bodyCap_;
    bool bodiless_;
    State state_ = State::head;
    bool started_ = false;
    int status_ = 0;
    int interim_ = 0;
    QList<std::pair<QByteArray, QByteArray>> headers_;
    QByteArray body_;
    bool overflow_ = false;
    bool keepAlive_ = true;
    const char* failure_ = "";
    Framing framing_ = Framing::none;
    Chunk chunk_ = Chunk::size;
    // Body bytes still to come of the announced length or current chunk.
    qint64 remaining_ = 0;
    // A head, chunk-size line or trailer block being collected.
    QByteArray line_;
};
