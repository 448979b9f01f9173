#include "header_golden.h"
#include "net/sync_headers.h"

#include <gtest/gtest.h>

using testsupport::expectGoldenHeader;

namespace {

const QUuid someID = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));

template <typename H> std::optional<H> decodeText(const char* json)
{
    return H::fromJson(*wirejson::parseObject(json));
}

} // namespace

TEST(SyncHeaders, GoldenTextsRoundTrip)
{
    expectGoldenHeader(WireKind::syncHello,
        SyncHelloHeader { someID, QStringLiteral("Ana Lima"), QStringLiteral("ana@example.com") },
        R"({"email":"ana@example.com","name":"Ana Lima","peerID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})",
        { "email" });
    expectGoldenHeader(WireKind::syncInfo,
        SyncInfoHeader { QStringLiteral("Shared"), true, QStringLiteral("Ana Lima"), QStringLiteral("Lima Studio") },
        R"({"company":"Lima Studio","hostName":"Ana Lima","name":"Shared","readWrite":true})", { "company" });
    SyncListHeader list;
    list.files.insert(QStringLiteral("a/b c.txt"), FileState { 10, 1700000000.5 });
    list.files.insert(QStringLiteral("z/\"odd\" \\ name \u00fc"), FileState { 0, 1600000000 });
    expectGoldenHeader(WireKind::syncList, list,
        "{\"files\":{\"a/b c.txt\":{\"mtime\":1700000000.5,\"size\":10},"
        "\"z/\\\"odd\\\" \\\\ name \xc3\xbc\":{\"mtime\":1600000000,\"size\":0}}}",
        {});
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
    EXPECT_EQ(WireMessage(WireKind::syncList, SyncListHeader {}).header, QByteArray(R"({"files":{}})"));

    struct Case {
        const char* name;
        const char* json;
    };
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
    EXPECT_FALSE(decodeText<SyncGetHeader>(R"({"path":"a","state":{"size":1},"index":0,"pieceSize":1})"));
}
