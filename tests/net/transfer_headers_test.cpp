/*
 * Checks the headers of transfer messages from both ends: the bytes they are written as, and which
 * texts are taken or refused on reading. Fixed texts pin the format. Request and piece headers
 * also have direct text writers and readers, which are compared with the JSON route on the same
 * numbers. The remaining tests alter parts of a complete sample manifest, send an infinite rate,
 * and work through the arithmetic that turns a piece index into a byte range.
 */
#include "header_golden.h"
#include "net/transfer_headers.h"

#include <gtest/gtest.h>
#include <limits>

using testsupport::expectGoldenHeader;

namespace {

const QUuid someID = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));

// Returns a fresh, complete manifest on each call, so a test can spoil one part and know that this
// part caused the refusal. The two sizes add up to 1048588, and the .25 in the date is exact in
// binary, so it can be compared with ==.
ManifestHeader sampleManifest()
{
    return ManifestHeader { someID, QStringLiteral("Ana Lima"), QStringLiteral("Lima Studio"),
        QStringLiteral("ana@example.com"), QStringLiteral("Spring campaign"), QStringLiteral("Final cut, as agreed."),
        { FileEntry { 0, QStringLiteral("cut/final.mov"), 1048576 }, FileEntry { 1, QStringLiteral("notes.txt"), 12 } },
        platform::Date { 1700000000.25 }, QByteArray("\x89PNG\r\n") };
}

// For text that is a valid JSON object; anything else would leave nothing to dereference. The
// malformed texts further down go through a lambda that checks the parse first.
template <typename H> std::optional<H> decodeText(const char* json)
{
    return H::fromJson(*wirejson::parseObject(json));
}

} // namespace

TEST(TransferHeaders, GoldenTextsRoundTrip)
{
    expectGoldenHeader(WireKind::hello,
        HelloHeader { someID, QStringLiteral("Ana Lima"), QStringLiteral("ana@example.com"), 1 },
        R"({"email":"ana@example.com","name":"Ana Lima","receiverID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","version":1})",
        { "email" });
    // Object members are sorted by name, but the files array keeps the order of the record. The
    // six logo bytes become the eight Base64 characters iVBORw0K.
    expectGoldenHeader(WireKind::manifest, sampleManifest(),
        R"({"company":"Lima Studio","created":1700000000.25,"details":"Final cut, as agreed.",)"
        R"("files":[{"index":0,"path":"cut/final.mov","size":1048576},{"index":1,"path":"notes.txt","size":12}],)"
        R"("fromEmail":"ana@example.com","fromName":"Ana Lima","logo":"iVBORw0K","project":"Spring campaign",)"
        R"("transferID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})",
        { "fromEmail", "logo" });
    // A message without fields still carries an empty object as its header, not empty bytes.
    expectGoldenHeader(WireKind::start, EmptyHeader {}, "{}", {});
    expectGoldenHeader(WireKind::queued, QueuedHeader { 2, QStringLiteral("Spring campaign") },
        R"({"current":"Spring campaign","position":2})", { "current" });
    // The indices stay in the order given, 0, 5, 3; sorting them would change the text.
    expectGoldenHeader(WireKind::request, RequestHeader { 1, { 0, 5, 3 }, 4194304 },
        R"({"file":1,"indices":[0,5,3],"pieceSize":4194304})", {});
    expectGoldenHeader(WireKind::piece, PieceHeader { 1, 5 }, R"({"file":1,"index":5})", {});
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. If the total
    // passed through a double on the way, it would come out as 9007199254740992 and the text would
    // not match.
    expectGoldenHeader(WireKind::progress, ProgressHeader { 2097152, 9007199254740993, 1, 2, 1048576.5 },
        R"({"bytesPerSecond":1048576.5,"filesDone":1,"filesTotal":2,"receivedBytes":2097152,"totalBytes":9007199254740993})",
        { "bytesPerSecond" });
    expectGoldenHeader(WireKind::done, EmptyHeader {}, "{}", {});
    expectGoldenHeader(WireKind::stopped, StoppedHeader { true, QStringLiteral("Ana Lima"), true },
        R"({"bySender":true,"name":"Ana Lima","paused":true})", { "name", "paused" });
    expectGoldenHeader(WireKind::ping, PingHeader { true, someID },
        R"({"bulk":true,"receiverID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})", { "receiverID" });
    // The count is a value of its own, not the length of the list: here it is 3 with two hosts.
    expectGoldenHeader(WireKind::dialBack,
        DialBackHeader { 3, { QStringLiteral("192.168.1.20"), QStringLiteral("2001:db8::7") }, 8460 },
        R"({"count":3,"hosts":["192.168.1.20","2001:db8::7"],"port":8460})", {});
    expectGoldenHeader(WireKind::error, ErrorHeader { QStringLiteral("“notes.txt” can’t be read on this computer.") },
        "{\"message\":\"\xe2\x80\x9cnotes.txt\xe2\x80\x9d can\xe2\x80\x99t be read on this computer.\"}", {});
    expectGoldenHeader(WireKind::dropHello, EmptyHeader {}, "{}", {});
}

TEST(TransferHeaders, RequestAndPieceHeadersOwnWriterAndReaderAgreeWithTheJsonOnes)
{
    // The direct writer writes the JSON writer's text, byte for byte.
    constexpr qint64 big = std::numeric_limits<qint64>::max();
    constexpr qint64 small = std::numeric_limits<qint64>::min();
    // Both ends of the 64-bit range are included because the smallest value has no positive
    // counterpart: code that negates first and writes the digits afterwards would overflow on it.
    for (const qint64 n : { qint64(0), qint64(1), qint64(-1), qint64(16384), qint64(9007199254740993), big, small }) {
        SCOPED_TRACE(n);
        // The number n takes each place in turn: the file beside an empty list, the only index
        // together with the piece size, and repeated entries between others. This covers the
        // commas as well as the digits.
        for (const RequestHeader& r : { RequestHeader { n, {}, 1 }, RequestHeader { 3, { n }, n },
                 RequestHeader { n, { 0, n, 7, n }, 4194304 } }) {
            const WireMessage direct(WireKind::request, r);
            // encodeHeader on the JSON object gives the reference bytes; the message built from
            // the record must match them exactly.
            EXPECT_EQ(direct.header, WireMessage::encodeHeader(r.toJson()));
            EXPECT_EQ(RequestHeader::fromCompactJson(direct.header), r);
        }
        for (const PieceHeader& p : { PieceHeader { n, 12 }, PieceHeader { 12, n } }) {
            EXPECT_EQ(p.compactJson(), WireMessage::encodeHeader(p.toJson()));
            EXPECT_EQ(PieceHeader::fromCompactJson(p.compactJson()), p);
        }
    }

    // Texts of other writers, and wrong ones: what the direct reader takes
    // it reads as the JSON reader does, and the rest it leaves to that reader.
    const auto general = [](const char* text) -> std::optional<RequestHeader> {
        // The reference reader. A failed parse becomes an empty result, so malformed texts can be
        // compared like the others.
        const auto object = wirejson::parseObject(text);
        return object ? RequestHeader::fromJson(*object) : std::nullopt;
    };
    // No expected result is written beside these texts, since the JSON reader decides. They cover
    // forms close to the compact one: spaces, another member order, a repeated or additional
    // member, 2.0 and 2e0 for 2, a leading zero, and a number beyond 64 bits.
    const char* requests[] = {
        R"({"file":2,"indices":[0,1],"pieceSize":4})",
        R"({"file":2,"indices":[],"pieceSize":4})",
        R"({"file":-0,"indices":[-5],"pieceSize":-4})",
        R"({ "file":2,"indices":[0],"pieceSize":4})",
        R"({"indices":[0],"file":2,"pieceSize":4})",
        R"({"file":2,"indices":[0],"pieceSize":4,"more":1})",
        R"({"file":2,"indices":[0],"pieceSize":4} )",
        R"({"file":2.0,"indices":[0],"pieceSize":4})",
        R"({"file":2e0,"indices":[0],"pieceSize":4})",
        R"({"file":02,"indices":[0],"pieceSize":4})",
        R"({"file":99999999999999999999,"indices":[0],"pieceSize":4})",
        R"({"file":9223372036854775807,"indices":[0],"pieceSize":4})",
        R"({"file":2,"indices":[0,],"pieceSize":4})",
        R"({"file":2,"indices":[0 ,1],"pieceSize":4})",
        R"({"file":2,"indices":[0],"pieceSize":4,"pieceSize":5})",
        R"({"file":2,"indices":[0],"pieceSize":4)",
        R"({"file":"2","indices":[0],"pieceSize":4})",
        "",
    };
    for (const char* text : requests) {
        SCOPED_TRACE(text);
        const WireMessage m(WireKind::request, QByteArray(text), {});
        EXPECT_EQ(m.decode<RequestHeader>(), general(text));
        // An empty answer here is no failure, as the direct reader may decline a text. What must
        // not happen is that it accepts one and gives a different value; the decode above has to
        // agree in either case.
        if (const auto fast = RequestHeader::fromCompactJson(QByteArray(text))) {
            EXPECT_EQ(fast, general(text));
        }
    }
    // The last text lacks its index and the third has a fractional one, so agreement is checked on
    // refusals as well as on readable headers.
    for (const char* text : { R"({"file":1,"index":2})", R"({"index":2,"file":1})", R"({"file":1,"index":2.5})",
             R"({"file":1,"index":-0})", R"({"file":1,"index":2,"x":0})", R"({"file":1})" }) {
        SCOPED_TRACE(text);
        const auto object = wirejson::parseObject(text);
        const auto viaJson = object ? PieceHeader::fromJson(*object) : std::nullopt;
        EXPECT_EQ(WireMessage(WireKind::piece, QByteArray(text), {}).decode<PieceHeader>(), viaJson);
    }
}

TEST(TransferHeaders, ValuesTheRecordsRefuseOrAccept)
{
    struct Case {
        const char* name;
        bool decodes;
        // Each case reads a different header type, so the decoding is wrapped in a function that
        // yields a plain bool. Some of these also compare the decoded value, so true can mean more
        // than that the text was readable.
        std::function<bool()> decode;
    };
    // The port is checked against its range, not cut to size: 70000 reduced to 16 bits would pass
    // as 4464. Port 0 is accepted. In the same way 1e19 is refused as an integer, since the
    // largest 64-bit value is about 9.22e18.
    const Case cases[] = {
        { "dial-back port 65535", true,
            [] { return !!decodeText<DialBackHeader>(R"({"count":1,"hosts":[],"port":65535})"); } },
        { "dial-back port 0", true, [] { return !!decodeText<DialBackHeader>(R"({"count":0,"hosts":[],"port":0})"); } },
        { "dial-back port 70000", false,
            [] { return !!decodeText<DialBackHeader>(R"({"count":1,"hosts":[],"port":70000})"); } },
        { "dial-back port -1", false,
            [] { return !!decodeText<DialBackHeader>(R"({"count":1,"hosts":[],"port":-1})"); } },
        { "dial-back host not text", false,
            [] { return !!decodeText<DialBackHeader>(R"({"count":1,"hosts":[7],"port":1})"); } },
        { "empty indices", true,
            [] { return !!decodeText<RequestHeader>(R"({"file":0,"indices":[],"pieceSize":1})"); } },
        { "fractional index", false,
            [] { return !!decodeText<RequestHeader>(R"({"file":0,"indices":[1,2.5],"pieceSize":1})"); } },
        { "index not a number", false,
            [] { return !!decodeText<RequestHeader>(R"({"file":0,"indices":["1"],"pieceSize":1})"); } },
        { "integer beyond 64 bits", false, [] { return !!decodeText<PieceHeader>(R"({"file":1e19,"index":0})"); } },
        { "fractional integer", false, [] { return !!decodeText<PieceHeader>(R"({"file":1.5,"index":0})"); } },
        { "lower-case uuid", true,
            [] {
                // Letter case does not matter on reading, because the ids are compared as values
                // and not as text.
                return decodeText<PingHeader>(R"({"bulk":true,"receiverID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})")
                           ->receiverID
                    == someID;
            } },
        { "uuid in braces", false,
            [] {
                // QUuid::fromString accepts braces, so this refusal depends on a stricter check of
                // the text than that call makes.
                return !!decodeText<PingHeader>(
                    R"({"bulk":true,"receiverID":"{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}"})");
            } },
        { "keep-alive ping", true, [] { return !decodeText<PingHeader>(R"({"bulk":false})")->receiverID; } },
        { "stopped by receiver, no name", true,
            [] {
                // The missing name and paused must come back as empty fields, not make the header
                // unreadable.
                return decodeText<StoppedHeader>(R"({"bySender":false})") == StoppedHeader { false, {}, {} };
            } },
        { "hello without version", false,
            [] {
                return !!decodeText<HelloHeader>(R"({"receiverID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"A"})");
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(), c.decodes);
    }
}

TEST(TransferHeaders, ManifestFilesLogoAndDates)
{
    // This object is changed step by step and decoded twice, so the order counts: it first loses
    // its files and logo, and later gets a bad logo.
    QJsonObject o = sampleManifest().toJson();
    o.insert(QStringLiteral("files"), QJsonArray());
    o.remove(QStringLiteral("logo"));
    const auto empty = ManifestHeader::fromJson(o);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());
    // A manifest without files is valid, and its total is 0.
    EXPECT_EQ(empty->totalBytes(), 0);
    EXPECT_FALSE(empty->logo);

    EXPECT_EQ(sampleManifest().totalBytes(), 1048588);

    // Logo text that is not Base64 refuses the whole manifest.
    o.insert(QStringLiteral("logo"), QStringLiteral("not base64!"));
    // The same object was accepted above without a logo, so the inserted text is the only possible
    // cause of the refusal.
    EXPECT_FALSE(ManifestHeader::fromJson(o));

    // One unreadable file refuses it too.
    QJsonObject badFile = sampleManifest().toJson();
    // The file entry has no size. The rest comes from a fresh sample, since the object above
    // already holds a bad logo.
    badFile.insert(QStringLiteral("files"), QJsonArray { QJsonObject { { "index", 0 }, { "path", "a" } } });
    EXPECT_FALSE(ManifestHeader::fromJson(badFile));

    // The date is a plain number of seconds, fractions kept.
    const QJsonObject written = sampleManifest().toJson();
    // In QJsonValue isDouble is true for whole and fractional numbers alike; the check rules out a
    // date written as text.
    EXPECT_TRUE(written.value(QStringLiteral("created")).isDouble());
    EXPECT_EQ(written.value(QStringLiteral("created")).toDouble(), 1700000000.25);

    // Sizes from a peer that no transfer can hold do not wrap the total.
    ManifestHeader huge = sampleManifest();
    huge.files = { FileEntry { 0, "a", std::numeric_limits<qint64>::max() }, FileEntry { 1, "b", 5 } };
    // The largest 64-bit value plus 5 would overflow, so the total stops at the maximum instead of
    // turning negative.
    EXPECT_EQ(huge.totalBytes(), std::numeric_limits<qint64>::max());
}

TEST(TransferHeaders, NonFiniteRateTravelsAsEmptyHeader)
{
    // JSON has no notation for infinity, so one such value empties the whole header. The reader
    // then refuses it because the required members are missing. An absent rate, by contrast, only
    // leaves out its own member, as the last check shows.
    const WireMessage m(WireKind::progress, ProgressHeader { 1, 2, 0, 1, std::numeric_limits<double>::infinity() });
    EXPECT_EQ(m.header, QByteArray("{}"));
    EXPECT_FALSE(m.decode<ProgressHeader>());
    EXPECT_EQ(WireMessage(WireKind::progress, ProgressHeader { 1, 2, 0, 1, {} }).header,
        QByteArray(R"({"filesDone":0,"filesTotal":1,"receivedBytes":1,"totalBytes":2})"));
}

TEST(TransferHeaders, PieceGeometry)
{
    const qint64 big = std::numeric_limits<qint64>::max();
    struct Case {
        const char* name;
        qint64 fileSize, pieceSize, index;
        std::optional<PieceSpan> span;
    };
    // With 10 bytes in pieces of 4, index 2 starts at 8 and has 2 bytes left, and index 3 would
    // start at 12, so it has no span. With 8 bytes, index 2 starts exactly at the end and has none
    // either.
    const Case cases[] = {
        { "first piece", 10, 4, 0, PieceSpan { 0, 4 } },
        { "middle piece", 10, 4, 1, PieceSpan { 4, 4 } },
        { "short last piece", 10, 4, 2, PieceSpan { 8, 2 } },
        { "starts at the end", 10, 4, 3, std::nullopt },
        { "exact multiple, last", 8, 4, 1, PieceSpan { 4, 4 } },
        { "exact multiple, past", 8, 4, 2, std::nullopt },
        { "empty file", 0, 4, 0, std::nullopt },
        { "negative index", 10, 4, -1, std::nullopt },
        { "piece size 0", 10, 0, 0, std::nullopt },
        { "negative piece size", 10, -4, 0, std::nullopt },
        { "offset past 64 bits", big, 1 << 20, big / 2, std::nullopt },
        { "last piece of the largest file", big, big / 2 + 1, 1, PieceSpan { big / 2 + 1, big / 2 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two largest cases guard the arithmetic. Multiplying big / 2 by 1 << 20 does not fit
        // in 64 bits. In the last case offset and piece size are both 2^62, so their sum, 2^63, is
        // one more than fits; the length must come from size minus offset, 2^62 - 1.
        EXPECT_EQ(pieceSpan(c.fileSize, c.pieceSize, c.index), c.span);
    }
}
