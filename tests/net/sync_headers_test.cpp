/*
 * Pins the JSON text of the sync message headers and checks that it reads back as the same values.
 * Golden texts fix the exact bytes, member order included, and further cases feed in text that
 * must be refused. The file list has a direct writer and reader beside the JSON ones, so its tests
 * run both routes on the same input and take the JSON route as the reference. The last test covers
 * the bound on how many files a list may hold.
 */
#include "header_golden.h"
#include "net/sync_headers.h"

#include <gtest/gtest.h>

using testsupport::expectGoldenHeader;

namespace {

// The golden texts expect this form back, upper case and without braces, whereas a plain
// QUuid::toString gives lower case in braces.
const QUuid someID = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));

// Needs text that parses as a JSON object, because the parse result is dereferenced at once. An
// empty return therefore means that the header refused the members, not that the JSON was
// malformed.
template <typename H> std::optional<H> decodeText(const char* json)
{
    return H::fromJson(*wirejson::parseObject(json));
}

} // namespace

TEST(SyncHeaders, GoldenTextsRoundTrip)
{
    // Members are written in alphabetical order, not in the order of the fields: email comes first
    // in the text but third in the record.
    expectGoldenHeader(WireKind::syncHello,
        SyncHelloHeader { someID, QStringLiteral("Ana Lima"), QStringLiteral("ana@example.com"), 1 },
        R"({"email":"ana@example.com","name":"Ana Lima","pair":1,"peerID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})",
        { "email", "pair" });
    expectGoldenHeader(WireKind::syncPair,
        SyncPairHeader {
            QStringLiteral("AAECAwQFBgcICQoLDA0ODw=="), QStringLiteral("c2VjcmV0"), QStringLiteral("cHJvb2Y=") },
        R"({"nonce":"AAECAwQFBgcICQoLDA0ODw==","proof":"cHJvb2Y=","secret":"c2VjcmV0"})",
        { "nonce", "secret", "proof" });
    expectGoldenHeader(WireKind::syncInfo,
        SyncInfoHeader { QStringLiteral("Shared"), true, QStringLiteral("Ana Lima"), QStringLiteral("Lima Studio") },
        R"({"company":"Lima Studio","hostName":"Ana Lima","name":"Shared","readWrite":true})", { "company" });
    SyncListHeader list;
    list.files.insert(QStringLiteral("a/b c.txt"), FileState { 10, 1700000000.5 });
    // The quote and the backslash must be escaped, while the u-umlaut goes out as its two raw
    // UTF-8 bytes. The whole-second mtime is written without a decimal point.
    list.files.insert(QStringLiteral("z/\"odd\" \\ name \u00fc"), FileState { 0, 1600000000 });
    expectGoldenHeader(WireKind::syncList, list,
        "{\"files\":{\"a/b c.txt\":{\"mtime\":1700000000.5,\"size\":10},"
        "\"z/\\\"odd\\\" \\\\ name \xc3\xbc\":{\"mtime\":1600000000,\"size\":0}}}",
        {});
    // Index 2 is the short last piece of this file: it starts at 2 * 1048576 = 2097152 and leaves
    // 902848 of the 3000000 bytes.
    expectGoldenHeader(WireKind::syncGet,
        SyncGetHeader { "a/b c.txt", FileState { 3000000, 1700000000.5 }, 2, 1048576 },
        R"({"index":2,"path":"a/b c.txt","pieceSize":1048576,"state":{"mtime":1700000000.5,"size":3000000}})", {});
    expectGoldenHeader(WireKind::syncPiece, SyncPieceHeader { "a/b c.txt", 2, true },
        R"({"index":2,"ok":true,"path":"a/b c.txt"})", {});
}

TEST(SyncHeaders, ListsAndStates)
{
    const auto empty = decodeText<SyncListHeader>(R"({"files":{}})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.isEmpty());
    // An empty list still writes its files member; the refused cases below show that an array in
    // its place is not accepted.
    EXPECT_EQ(WireMessage(WireKind::syncList, SyncListHeader {}).header, QByteArray(R"({"files":{}})"));

    struct Case {
        const char* name;
        const char* json;
    };
    // One bad state refuses the whole list, so a caller never gets a list with entries silently
    // left out.
    const Case refused[] = {
        { "state without mtime", R"({"files":{"a":{"size":1}}})" },
        { "state not an object", R"({"files":{"a":[1,2]}})" },
        { "files as an array", R"({"files":[]})" },
        { "fractional size", R"({"files":{"a":{"size":1.5,"mtime":2}}})" },
        { "one bad state among good", R"({"files":{"a":{"size":1,"mtime":2},"b":{"size":"x","mtime":2}}})" },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeText<SyncListHeader>(c.json));
    }
    // The same rule holds for a nested state: without mtime the get header around it is refused
    // too.
    EXPECT_FALSE(decodeText<SyncGetHeader>(R"({"path":"a","state":{"size":1},"index":0,"pieceSize":1})"));
}

TEST(SyncHeaders, TheListsOwnWriterAndReaderAgreeWithTheJsonOnes)
{
    // Paths and numbers the direct writer writes itself and those it leaves
    // to the JSON writer: the text must be the same either way.
    const QString astral = QString::fromUcs4(U"\U0001F600");
    // The astral path begins with a surrogate pair, which sorts before U+E000 by UTF-16 unit but
    // after it by code point, so a writer that sorted UTF-8 bytes would give another order. The
    // lone surrogate has no UTF-8 form, yet must come back equal.
    const QStringList paths { "a", "a b/c.txt", "B", "z/\u00fc\u00e9", "\uE000", astral + "/x", "tab\there", "quote\"d",
        "back\\slash", "del\x7f", QString(QChar(0xD800)) + "lone", "a/b/c/d/e/f.g" };
    // The values sit where number formats tend to change: the largest 64-bit size, negative
    // numbers, minus zero, fractions that are not exact in binary, and magnitudes around 1e15 and
    // 1e16.
    const std::vector<FileState> states { { 0, 0 }, { 10, 1700000000.5 }, { 1, 1765981234.123456789 },
        { 123456789012, -5.25 }, { -1, 1e20 }, { 9223372036854775807, 1e-7 }, { 7, 0.1 }, { 3, 1600000000 },
        { 4, 2e9 + 0.25 }, { 5, 123456.0 }, { 6, 1.5e300 }, { 8, -1600000000 }, { 9, 1e15 }, { 10, 1e16 },
        { 11, 9.1e15 }, { 12, -0.0 }, { 13, 1e-5 } };
    const auto check = [](const QMap<QString, FileState>& files) {
        const WireMessage viaJson(WireKind::syncList, SyncListHeader { files });
        const WireMessage direct = SyncListHeader::message(files);
        EXPECT_EQ(direct.kind, WireKind::syncList);
        EXPECT_EQ(direct.header, viaJson.header);
        const auto read = SyncListHeader::read(direct);
        // A failed ASSERT leaves only this lambda, so the loop goes on to the next list; it also
        // keeps the dereference below from touching an empty result.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->files, files);
        EXPECT_EQ(read, viaJson.decode<SyncListHeader>());
    };
    check({});
    for (size_t i = 0; i < states.size(); ++i) {
        QMap<QString, FileState> files;
        // Round i shifts the states by i places, so path k gets state k at first and state k + 1
        // next. Only "a b/c.txt", nine units long, has a length divisible by three; it is present
        // for odd i alone, which changes the neighbours of the others.
        for (qsizetype k = 0; k < paths.size(); ++k)
            if (paths[k].size() % 3 != 0 || (k + qsizetype(i)) % 2 == 0)
                files.insert(paths[k], states[(size_t(k) + i) % states.size()]);
        SCOPED_TRACE(i);
        check(files);
        // With a single plain path, only the form of the number can make the two texts differ.
        check({ { "plain", states[i] } });
    }

    // Texts of other writers (spaces, other member orders, escapes, numbers
    // written otherwise) and texts that are wrong are read as the JSON reader
    // reads them.
    const char* texts[] = {
        R"({"files":{}})",
        R"({ "files" : { "a" : { "size" : 1 , "mtime" : 2 } } })",
        R"({"files":{"a":{"size":1,"mtime":2}}})",
        R"({"files":{"a\/b":{"mtime":2,"size":1}}})",
        R"({"files":{"\u00fc":{"mtime":2,"size":1}}})",
        R"({"files":{"a":{"mtime":2,"size":1e3}}})",
        R"({"files":{"a":{"mtime":2,"size":1.5}}})",
        R"({"files":{"a":{"mtime":-0,"size":-0}}})",
        R"({"files":{"a":{"mtime":1e400,"size":1}}})",
        R"({"files":{"a":{"mtime":1e-320,"size":1}}})",
        R"({"files":{"a":{"mtime":2,"size":99999999999999999999}}})",
        R"({"files":{"a":{"mtime":2,"size":1},"a":{"mtime":3,"size":4}}})",
        R"({"files":{"a":{"mtime":02,"size":1}}})",
        R"({"files":{"a":{"mtime":2.,"size":1}}})",
        R"({"files":{"a":{"mtime":2,"size":1}},"more":1})",
        R"({"files":{"a":{"mtime":2,"size":1}}} )",
        R"({"files":{"a":{"mtime":2,"size":1}})",
        R"({"files":{"a":{"mtime":2,"size":1},}})",
        "{\"files\":{\"\xff\":{\"mtime\":2,\"size\":1}}}",
        "{\"files\":{\"\xc3\xbc\":{\"mtime\":2,\"size\":1}}}",
        R"({"files":{"b":{"mtime":2,"size":1},"a":{"mtime":3,"size":4}}})",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The message is built from ready header bytes, so no writer tidies the text first. Two
        // empty results also count as agreement, which is how the malformed texts pass.
        const WireMessage m(WireKind::syncList, QByteArray(text), {});
        EXPECT_EQ(SyncListHeader::read(m), m.decode<SyncListHeader>());
    }
}

TEST(SyncHeaders, AListOfMoreFilesThanItMayHoldIsRefusedInEitherForm)
{
    struct Case {
        const char* name;
        const char* text;
        qsizetype max;
        bool read;
        bool tooMany;
    };
    // The count is judged apart from the contents: two entries against a bound of one set tooMany
    // although neither value is a state, while one bad entry within the bound is refused with
    // tooMany false.
    const Case cases[] = {
        { "own form, at the bound", R"({"files":{"a":{"mtime":2,"size":1},"b":{"mtime":2,"size":1}}})", 2, true,
            false },
        { "own form, over it", R"({"files":{"a":{"mtime":2,"size":1},"b":{"mtime":2,"size":1}}})", 1, false, true },
        { "empty", R"({"files":{}})", 0, true, false },
        { "other form, at the bound", R"({ "files" : { "a" : { "size" : 1 , "mtime" : 2 } } })", 1, true, false },
        { "other form, over it", R"({ "files" : { "a" : { "size" : 1 , "mtime" : 2 } } })", 0, false, true },
        { "unreadable, not counted", R"({"files":{"a":1,"b":2}})", 1, false, true },
        { "unreadable within the bound", R"({"files":{"a":1}})", 1, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so a read that never sets the flag fails
        // the case.
        bool tooMany = !c.tooMany;
        const auto read
            = SyncListHeader::read(WireMessage(WireKind::syncList, QByteArray(c.text), {}), c.max, &tooMany);
        EXPECT_EQ(read.has_value(), c.read);
        EXPECT_EQ(tooMany, c.tooMany);
    }
}
