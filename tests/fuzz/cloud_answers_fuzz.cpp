// What a server sends back to a large upload: any bytes, read as an HTTP
// answer by the reader the large-body client uses (`AnswerReader`), whole
// and in pieces whose sizes the input picks. The first byte picks the piece
// size, the second the body cap, whether the request was a HEAD and whether
// the connection closes after the bytes.
#include "cloud/answer_reader.h"
#include "fuzz_support.h"

#include <QByteArray>

namespace {

struct Reading {
    AnswerReader::State state;
    int status;
    QByteArray body;
    bool overflow;
    bool reusable;
    qsizetype used;
    QList<std::pair<QByteArray, QByteArray>> headers;
    bool operator==(const Reading&) const = default;
};

Reading read(QByteArrayView input, qsizetype step, qsizetype cap, bool bodiless, bool close)
{
    AnswerReader reader(cap, bodiless);
    qsizetype used = 0;
    const qsizetype piece = step > 0 ? step : std::max<qsizetype>(1, input.size());
    for (qsizetype at = 0; at < input.size(); at += piece) {
        const QByteArrayView part = input.sliced(at, std::min(piece, input.size() - at));
        const qsizetype n = reader.feed(part);
        FUZZ_CHECK(n >= 0 && n <= part.size());
        used += n;
        if (n < part.size())
            break;
    }
    if (close)
        reader.closed();
    return { reader.state(), reader.status(), reader.body(), reader.overflow(), reader.reusable(), used,
        reader.headers() };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype step = 1 + data[0] % 61;
    const bool bodiless = data[1] & 1;
    const bool close = data[1] & 2;
    const qsizetype cap = (data[1] >> 2) == 63 ? qsizetype(1) << 20 : qsizetype(data[1] >> 2) * 16;
    const QByteArrayView input(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    const Reading whole = read(input, 0, cap, bodiless, close);
    // The same reading however the bytes arrive.
    FUZZ_CHECK(read(input, step, cap, bodiless, close) == whole);
    FUZZ_CHECK(read(input, 1, cap, bodiless, close) == whole);

    FUZZ_CHECK(whole.body.size() <= cap);
    FUZZ_CHECK(whole.used <= input.size());
    FUZZ_CHECK(whole.headers.size() <= AnswerReader::headerLimit);
    if (whole.state == AnswerReader::State::done) {
        FUZZ_CHECK(whole.status >= 200 && whole.status <= 599);
        FUZZ_CHECK(input.startsWith("HTTP/1."));
        FUZZ_CHECK(!whole.reusable || !whole.overflow);
        for (const auto& [name, value] : whole.headers) {
            FUZZ_CHECK(!name.isEmpty() && !name.contains(':') && !name.contains(' '));
            FUZZ_CHECK(!value.contains('\r') && !value.contains('\n') && !value.contains('\0'));
        }
        if (bodiless)
            FUZZ_CHECK(whole.body.isEmpty());
    }
    if (whole.state == AnswerReader::State::failed)
        FUZZ_CHECK(!whole.reusable);

    // An answer that ended by itself ends at the same byte whatever follows.
    const Reading open = read(input, 0, cap, bodiless, false);
    if (open.state == AnswerReader::State::done) {
        QByteArray more = input.first(open.used).toByteArray();
        more += "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
        const Reading again = read(more, step, cap, bodiless, false);
        FUZZ_CHECK(again == open);
    }
    return 0;
}
