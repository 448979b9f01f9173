#include "answer_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace {

// A chunk-size line with its extensions; no server needs more.
constexpr qsizetype chunkLineLimit = 4096;
// Interim answers before the real one; each is bounded, their number too.
constexpr int interimLimit = 16;
// Hex digits of a chunk size: at most 60 bits, so sizes never overflow.
constexpr int chunkDigitsLimit = 15;
// Decimal digits of a Content-Length: below 2^63.
constexpr int lengthDigitsLimit = 18;

bool sameName(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool tokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Text a server may put in a reason phrase or a header value: no control
// characters but the tab.
bool fieldText(QByteArrayView text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && (v.front() == ' ' || v.front() == '\t'))
        v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\t'))
        v.chop(1);
    return v;
}

// The comma-separated items of a header value, trimmed; empty items dropped.
QList<QByteArrayView> items(QByteArrayView value)
{
    QList<QByteArrayView> out;
    while (!value.isEmpty()) {
        const qsizetype comma = value.indexOf(',');
        const QByteArrayView item = trimmed(comma < 0 ? value : value.first(comma));
        if (!item.isEmpty())
            out.append(item);
        value = comma < 0 ? QByteArrayView() : value.sliced(comma + 1);
    }
    return out;
}

// "name: value" as a header line; none for a malformed one.
std::optional<std::pair<QByteArray, QByteArray>> headerLine(QByteArrayView line)
{
    // A line that starts with white space folds onto the one before: an old
    // form that lets a value hide from a reader that does not unfold it.
    if (line.isEmpty() || line.front() == ' ' || line.front() == '\t')
        return std::nullopt;
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return std::nullopt;
    const QByteArrayView name = line.first(colon);
    if (!std::all_of(name.begin(), name.end(), tokenChar))
        return std::nullopt;
    const QByteArrayView value = trimmed(line.sliced(colon + 1));
    if (!fieldText(value))
        return std::nullopt;
    return std::pair { name.toByteArray(), value.toByteArray() };
}

// Collects bytes into `buffer` until it holds `end`, at most `limit` bytes
// in all. Returns the bytes of `input` used and whether `end` was found; on
// finding it the buffer is cut just after it.
std::pair<qsizetype, bool> collect(QByteArray& buffer, QByteArrayView input, QByteArrayView end, qsizetype limit)
{
    const qsizetype before = buffer.size();
    buffer.append(input.first(std::min(input.size(), limit - before)));
    const qsizetype at = buffer.indexOf(end, std::max<qsizetype>(0, before - (end.size() - 1)));
    if (at < 0)
        return { buffer.size() - before, false };
    buffer.truncate(at + end.size());
    return { buffer.size() - before, true };
}

} // namespace

AnswerReader::AnswerReader(qsizetype bodyCap, bool bodiless)
    : bodyCap_(std::max<qsizetype>(bodyCap, 0))
    , bodiless_(bodiless)
{
}

QByteArray AnswerReader::header(QByteArrayView name) const
{
    for (const auto& h : headers_)
        if (sameName(h.first, name))
            return h.second;
    return {};
}

qsizetype AnswerReader::feed(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        started_ = true;
    qsizetype used = 0;
    while (used < bytes.size() && (state_ == State::head || state_ == State::body)) {
        const State was = state_;
        const qsizetype n = state_ == State::head ? feedHead(bytes.sliced(used)) : feedBody(bytes.sliced(used));
        used += n;
        if (n == 0 && state_ == was)
            break;
    }
    return used;
}

void AnswerReader::closed()
{
    if (state_ == State::body && framing_ == Framing::untilClose)
        finish();
    else if (state_ == State::head || state_ == State::body)
        fail("the connection closed before the answer's end");
}

qsizetype AnswerReader::feedHead(QByteArrayView bytes)
{
    const auto [used, found] = collect(line_, bytes, "\r\n\r\n", headLimit);
    if (!found) {
        if (line_.size() >= headLimit)
            fail("head too long");
        return used;
    }
    const QByteArray head = std::exchange(line_, QByteArray());
    // Each line keeps its CRLF; the empty line ending the head is dropped.
    parseHead(QByteArrayView(head).chopped(2));
    return used;
}

bool AnswerReader::parseHead(QByteArrayView head)
{
    headers_.clear();
    qsizetype at = head.indexOf("\r\n");
    const QByteArrayView statusLine = head.first(at);
    // "HTTP/1.x ddd" and an optional reason.
    if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/1.") || (statusLine[7] != '0' && statusLine[7] != '1')
        || statusLine[8] != ' ')
        return fail("bad status line"), false;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (statusLine[i] < '0' || statusLine[i] > '9')
            return fail("bad status line"), false;
        status = status * 10 + (statusLine[i] - '0');
    }
    if (status < 100 || status > 599 || (statusLine.size() > 12 && statusLine[12] != ' ')
        || !fieldText(statusLine.sliced(std::min<qsizetype>(12, statusLine.size()))))
        return fail("bad status line"), false;
    const bool oldVersion = statusLine[7] == '0';
    at += 2;
    while (at < head.size()) {
        const qsizetype end = head.indexOf("\r\n", at);
        const auto line = headerLine(head.sliced(at, end - at));
        if (!line)
            return fail("bad header line"), false;
        if (headers_.size() >= headerLimit)
            return fail("too many headers"), false;
        headers_.append(*line);
        at = end + 2;
    }
    status_ = status;
    if (status < 200) {
        if (status == 101)
            return fail("the server switched protocols"), false;
        if (++interim_ > interimLimit)
            return fail("too many interim answers"), false;
        // The real answer follows.
        headers_.clear();
        status_ = 0;
        return true;
    }

    keepAlive_ = !oldVersion;
    std::optional<qint64> length;
    bool chunked = false;
    bool coded = false;
    for (const auto& [name, value] : headers_) {
        if (sameName(name, "Connection")) {
            for (const QByteArrayView token : items(value))
                if (sameName(token, "close"))
                    keepAlive_ = false;
        } else if (sameName(name, "Transfer-Encoding")) {
            // "chunked" alone is all this reader takes; a second header or
            // another coding is refused rather than guessed at.
            const QList<QByteArrayView> codings = items(value);
            if (coded || codings.size() != 1 || !sameName(codings.front(), "chunked"))
                return fail("unsupported transfer coding"), false;
            coded = chunked = true;
        } else if (sameName(name, "Content-Length")) {
            if (value.isEmpty() || value.size() > lengthDigitsLimit
                || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return fail("bad Content-Length"), false;
            const qint64 n = value.toLongLong();
            if (length && *length != n)
                return fail("conflicting Content-Length"), false;
            length = n;
        }
    }
    state_ = State::body;
    if (bodiless_ || status == 204 || status == 304) {
        finish();
    } else if (chunked) {
        // A length beside a coding may be a smuggling attempt: the coding
        // frames this answer, and the connection ends with it.
        if (length)
            keepAlive_ = false;
        framing_ = Framing::chunked;
        chunk_ = Chunk::size;
    } else if (length) {
        framing_ = Framing::length;
        remaining_ = *length;
        if (remaining_ == 0)
            finish();
    } else {
        framing_ = Framing::untilClose;
        keepAlive_ = false;
    }
    return true;
}

qsizetype AnswerReader::feedBody(QByteArrayView bytes)
{
    switch (framing_) {
    case Framing::length: {
        const qsizetype n = keep(bytes.first(qsizetype(std::min<qint64>(remaining_, bytes.size()))));
        remaining_ -= n;
        if (remaining_ == 0 && state_ == State::body)
            finish();
        return n;
    }
    case Framing::untilClose:
        return keep(bytes);
    case Framing::chunked:
        return feedChunked(bytes);
    case Framing::none:
        break;
    }
    finish();
    return 0;
}

qsizetype AnswerReader::feedChunked(QByteArrayView bytes)
{
    switch (chunk_) {
    case Chunk::size: {
        const auto [used, found] = collect(line_, bytes, "\r\n", chunkLineLimit);
        if (!found) {
            if (line_.size() >= chunkLineLimit)
                fail("chunk-size line too long");
            return used;
        }
        const QByteArray line = std::exchange(line_, QByteArray());
        if (parseChunkSize(QByteArrayView(line).chopped(2))) {
            chunk_ = remaining_ == 0 ? Chunk::trailers : Chunk::data;
            if (chunk_ == Chunk::trailers)
                line_ = "\r\n";
        }
        return used;
    }
    case Chunk::data: {
        const qsizetype n = keep(bytes.first(qsizetype(std::min<qint64>(remaining_, bytes.size()))));
        remaining_ -= n;
        if (remaining_ == 0)
            chunk_ = Chunk::dataEnd;
        return n;
    }
    case Chunk::dataEnd: {
        const qsizetype n = std::min<qsizetype>(2 - line_.size(), bytes.size());
        line_.append(bytes.first(n));
        if (line_.size() == 2) {
            if (line_ != "\r\n")
                return fail("chunk not followed by CRLF"), n;
            line_.clear();
            chunk_ = Chunk::size;
        }
        return n;
    }
    case Chunk::trailers: {
        // line_ starts with the CRLF of the last chunk's line, so the block
        // ends at the first empty line whether or not trailers came.
        const auto [used, found] = collect(line_, bytes, "\r\n\r\n", headLimit + 2);
        if (!found) {
            if (line_.size() >= headLimit + 2)
                fail("trailers too long");
            return used;
        }
        const QByteArray block = std::exchange(line_, QByteArray());
        const QByteArrayView lines = QByteArrayView(block).sliced(2).chopped(2);
        int count = 0;
        for (qsizetype at = 0; at < lines.size();) {
            const qsizetype end = lines.indexOf("\r\n", at);
            if (!headerLine(lines.sliced(at, end - at)) || ++count > headerLimit)
                return fail("bad trailer"), used;
            at = end + 2;
        }
        finish();
        return used;
    }
    }
    return 0;
}

bool AnswerReader::parseChunkSize(QByteArrayView line)
{
    qint64 size = 0;
    int digits = 0;
    for (; digits < line.size(); ++digits) {
        const char c = line[digits];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            break;
        if (digits >= chunkDigitsLimit)
            return fail("chunk size too large"), false;
        size = size * 16 + v;
    }
    if (digits == 0)
        return fail("bad chunk size"), false;
    // Extensions are read past, never acted on.
    QByteArrayView rest = line.sliced(digits);
    while (!rest.isEmpty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest = rest.sliced(1);
    if (!rest.isEmpty() && (rest.front() != ';' || !fieldText(rest)))
        return fail("bad chunk size"), false;
    remaining_ = size;
    return true;
}

qsizetype AnswerReader::keep(QByteArrayView bytes)
{
    const qsizetype room = bodyCap_ - body_.size();
    if (bytes.size() > room) {
        // The answer ends at the cap: bytes past it are not taken, so where
        // it ends never depends on how the bytes arrived.
        body_.append(bytes.first(room));
        overflow_ = true;
        finish();
        return room;
    }
    body_.append(bytes);
    return bytes.size();
}

void AnswerReader::fail(const char* why)
{
    state_ = State::failed;
    failure_ = why;
}

void AnswerReader::finish()
{
    state_ = State::done;
}
