/*
 * Feeds raw HTTP/1 answers to AnswerReader as bytes and checks what it makes of them: state,
 * status, body, whether the connection can be used again, and how many bytes it took. A helper
 * plays the connection by handing over the input in pieces of a chosen size, perhaps followed by
 * the close, and collects the outcome in one comparable value. The large table is read whole and
 * then in several splits that must agree; the smaller tests cover the limits, the end of an answer
 * and header lookup.
 */
#include "cloud/answer_reader.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using State = AnswerReader::State;

// Equality covers each field, the count of bytes taken included. Two readings that agree on the
// body but stop at different places are therefore not equal.
struct Result {
    State state = State::head;
    int status = 0;
    QByteArray body;
    bool overflow = false;
    bool reusable = false;
    qsizetype used = 0;
    friend bool operator==(const Result&, const Result&) = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r)
{
    // Lets a failed comparison print its fields in readable form instead of raw bytes.
    return os << "state=" << int(r.state) << " status=" << r.status << " body=" << r.body.toStdString()
              << " overflow=" << r.overflow << " reusable=" << r.reusable << " used=" << r.used;
}

// Feeds `input` in pieces of `step` bytes (0: all at once), then the close
// when asked.
Result read(const QByteArray& input, qsizetype step, bool close, qsizetype cap = 1 << 20, bool bodiless = false)
{
    AnswerReader reader(cap, bodiless);
    Result r;
    // A step of 0 stands for the whole input as one piece. The lower bound of 1 keeps the piece
    // size above zero for empty input.
    const qsizetype piece = step > 0 ? step : std::max<qsizetype>(input.size(), 1);
    for (qsizetype at = 0; at < input.size(); at += piece) {
        // The last piece is cut to what is left: 10 bytes in steps of 3 go in as 3, 3, 3 and 1.
        const QByteArrayView part = QByteArrayView(input).sliced(at, std::min(piece, input.size() - at));
        const qsizetype used = reader.feed(part);
        r.used += used;
        // Taking fewer bytes than offered means the reader wants no more, because the answer has
        // ended or failed. The rest is held back, so the sum is the place where it stopped.
        if (used < part.size())
            break;
    }
    // The close comes after the bytes, as on a real connection. It completes a body without a
    // length but turns an unfinished head, counted body or chunk into a failure.
    if (close)
        reader.closed();
    r.state = reader.state();
    r.status = reader.status();
    r.body = reader.body();
    r.overflow = reader.overflow();
    r.reusable = reader.reusable();
    return r;
}

TEST(AnswerReader, ReadsAnswersTheWayTheyAreFramed)
{
    // The table doesn't state the overflow flag or the bytes taken. These are only compared
    // between the splits of one input.
    struct Case {
        const char* name;
        QByteArray input;
        bool close;
        State state;
        int status;
        QByteArray body;
        bool reusable;
    };
    // 70 KiB is 71680 bytes and passes the 64 KiB limit (65536) by itself. The accepted
    // counterpart in the table has 65000 bytes of value and 43 of other text, 65043 in all.
    const QByteArray big(70 * 1024, 'h');
    // The status tells how far a failed reading came. A broken head, such as one with a space
    // before a colon, leaves it at 0; a head that is well formed but contradicts itself, such as
    // lengths 2 and 3, keeps its 200. Body bytes read before a failure stay available. The input
    // with a NUL needs its length of 46 spelled out, since a plain literal would end at the NUL.
    const std::vector<Case> cases {
        { "length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, State::done, 200, "hello", true },
        { "length zero", "HTTP/1.1 308 Resume Incomplete\r\nRange: bytes=0-9\r\nContent-Length: 0\r\n\r\n", false,
            State::done, 308, "", true },
        { "no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, State::done, 200, "", true },
        { "same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", false,
            State::done, 200, "ok", true },
        { "chunked with extension and trailer",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
            false, State::done, 200, "hello world", true },
        { "chunked, upper-case hex",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", false, State::done,
            200, "0123456789", true },
        { "chunked beats a length, connection ends",
            "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
            State::done, 200, "ok", false },
        { "interim answers skipped",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: "
            "2\r\n\r\nid",
            false, State::done, 201, "id", true },
        { "204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, State::done, 204, "",
            true },
        { "until close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, State::done, 200, "all of it", false },
        { "until close, not closed yet", "HTTP/1.1 200 OK\r\n\r\nall", false, State::body, 200, "all", false },
        { "HTTP/1.0 ends the connection", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, State::done, 200, "x",
            false },
        { "Connection: close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx", false,
            State::done, 200, "x", false },
        { "head of just under 64 KiB",
            "HTTP/1.1 200 OK\r\nX: " + QByteArray(65000, 'v') + "\r\nContent-Length: 0\r\n\r\n", false, State::done,
            200, "", true },
        // Failures.
        { "closed in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true, State::failed, 200, "short",
            false },
        { "closed in the head", "HTTP/1.1 200 OK\r\nContent-Le", true, State::failed, 0, "", false },
        { "closed in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, State::failed,
            200, "hel", false },
        { "not HTTP", "SSH-2.0-x\r\n\r\n", false, State::failed, 0, "", false },
        { "HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, State::failed, 0, "", false },
        { "status below 100", "HTTP/1.1 099 Odd\r\n\r\n", false, State::failed, 0, "", false },
        { "status past 599", "HTTP/1.1 600 Odd\r\n\r\n", false, State::failed, 0, "", false },
        { "status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, State::failed, 0, "", false },
        { "101 switches protocols", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n", false, State::failed, 101, "",
            false },
        { "bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 0\n\n\r\n\r\n", false, State::failed, 0, "", false },
        { "folded header", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", false, State::failed, 0, "",
            false },
        { "space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", false, State::failed, 0, "",
            false },
        { "NUL in a value", QByteArray("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 0\r\n\r\n", 46), false,
            State::failed, 0, "", false },
        { "conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false,
            State::failed, 200, "", false },
        { "length as a list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nab", false, State::failed, 200, "",
            false },
        { "signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nab", false, State::failed, 200, "", false },
        { "length past 18 digits", "HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999\r\n\r\n", false,
            State::failed, 200, "", false },
        { "another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, State::failed, 200,
            "", false },
        { "coding named twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
            false, State::failed, 200, "", false },
        { "chunk size past 60 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", false,
            State::failed, 200, "", false },
        { "chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::failed,
            200, "", false },
        { "chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX0\r\n\r\n", false,
            State::failed, 200, "ok", false },
        { "bad trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nnot a header\r\n\r\n", false,
            State::failed, 200, "", false },
        { "head of 64 KiB and more", "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n", false, State::failed, 0, "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result whole = read(c.input, 0, c.close);
        EXPECT_EQ(whole.state, c.state);
        EXPECT_EQ(whole.status, c.status);
        EXPECT_EQ(whole.body, c.body);
        EXPECT_EQ(whole.reusable, c.reusable);
        // Any split of the bytes gives the same reading.
        for (qsizetype step : { 1, 2, 3, 7, 4096 }) {
            SCOPED_TRACE(step);
            // Holds for failures too: a bad answer must fail in the same state and after the same
            // number of bytes however it arrives.
            EXPECT_EQ(read(c.input, step, c.close), whole);
        }
    }
}

TEST(AnswerReader, TooManyHeadersFail)
{
    QByteArray head = "HTTP/1.1 200 OK\r\n";
    // Fills the head with exactly as many headers as are allowed. That one is accepted and, having
    // no length, waits in its body for the close; a single header more makes it fail.
    for (int i = 0; i < AnswerReader::headerLimit; ++i)
        head += "X-" + QByteArray::number(i) + ": v\r\n";
    EXPECT_EQ(read(head + "\r\n", 0, false).state, State::body);
    EXPECT_EQ(read(head + "X-last: v\r\n\r\n", 0, false).state, State::failed);
}

TEST(AnswerReader, StopsAtTheAnswersEnd)
{
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The start of a second answer follows directly. None of it may be taken, or the next answer
    // on the same connection would lose its beginning.
    const Result r = read(answer + "HTTP/1.1 200 OK\r\n", 0, false);
    EXPECT_EQ(r.used, answer.size());
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.state, State::done);

    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
    EXPECT_EQ(read(chunked + "junk", 0, false).used, chunked.size());
    // In single bytes the reader takes 0 of the "j" after the last CRLF, which ends the helper's
    // loop with the count at the answer's size.
    EXPECT_EQ(read(chunked + "junk", 1, false).used, chunked.size());
}

TEST(AnswerReader, KeepsABodyUpToItsCap)
{
    struct Case {
        const char* name;
        QByteArray input;
    };
    const std::vector<Case> cases {
        { "length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789" },
        { "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n012\r\n7\r\n3456789\r\n0\r\n\r\n" },
        { "until close", "HTTP/1.1 200 OK\r\n\r\n0123456789" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (qsizetype step : { 0, 1 }) {
            // Ten bytes against a cap of 4. The reading ends as done, not failed, with the first
            // four bytes kept; in the chunked case these are all of "012" and one byte of the next
            // chunk. The close is never reported, so even a body that runs until the close ends at
            // the cap. Such a connection isn't reusable, as the rest of the answer may still be on
            // its way.
            const Result r = read(c.input, step, false, 4);
            EXPECT_EQ(r.state, State::done);
            EXPECT_EQ(r.body, "0123");
            EXPECT_TRUE(r.overflow);
            EXPECT_FALSE(r.reusable);
        }
        // A body exactly as long as the cap fits: overflow begins with the byte after it. The
        // close is needed here for the body that has no length.
        const Result fits = read(c.input, 0, true, 10);
        EXPECT_EQ(fits.body, "0123456789");
        EXPECT_FALSE(fits.overflow);
    }
}

TEST(AnswerReader, AHeadRequestHasNoBodyWhateverItAnnounces)
{
    // The last argument says that no body will follow. The announced 500 bytes are not waited for,
    // so the answer is done at the end of its head and the connection stays reusable.
    const Result r = read("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 0, false, 1 << 20, true);
    EXPECT_EQ(r.state, State::done);
    EXPECT_TRUE(r.reusable);
}

TEST(AnswerReader, HeadersAreFoundInAnyLetterCase)
{
    // Uses the reader directly, because the helper's result doesn't carry headers.
    AnswerReader reader(100);
    reader.feed(
        "HTTP/1.1 308 Resume Incomplete\r\nrange:  bytes=0-99 \r\nLOCATION: https://x/y\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(reader.state(), State::done);
    // Spaces around the value are dropped: two before it and one after it in the input.
    EXPECT_EQ(reader.header("Range"), "bytes=0-99");
    EXPECT_EQ(reader.header("location"), "https://x/y");
    // A header that didn't come reads as an empty value.
    EXPECT_EQ(reader.header("Content-Type"), QByteArray());
}

} // namespace
