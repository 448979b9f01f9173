/*
 * Tests a file record and the list type built on it. FileEntry is checked for strict JSON decoding
 * and for equality and hashing over all three fields. FileList is checked as a shared list that
 * keeps its JSON text: copies use the same entries and text until one of them appends.
 */
#include "model/file_entry.h"
#include "platform/wire_json.h"

#include <QJsonArray>
#include <QSet>
#include <gtest/gtest.h>

TEST(FileEntry, GoldenJsonRoundTrips)
{
    // The index is 2^53 + 1, which a double cannot hold. A decoder that went through double would
    // yield 9007199254740992 and fail here.
    const QByteArray golden = R"({"index":9007199254740993,"path":"Photos/Ré sumé/a.jpg","size":123456789012})";
    const auto e = FileEntry::fromJson(*wirejson::parseObject(golden));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (FileEntry { 9007199254740993LL, QStringLiteral("Photos/Ré sumé/a.jpg"), 123456789012LL }));
    EXPECT_EQ(FileEntry::fromJson(e->toJson()), e);
    EXPECT_EQ(e->toJson(), *wirejson::parseObject(golden));
}

TEST(FileEntry, RefusesMissingOrMistypedFields)
{
    struct Case {
        const char* name;
        const char* json;
    };
    const Case cases[] = {
        { "missing index", R"({"path":"a","size":1})" },
        { "missing path", R"({"index":0,"size":1})" },
        { "null size", R"({"index":0,"path":"a","size":null})" },
        { "fractional size", R"({"index":0,"path":"a","size":1.5})" },
        { "path as number", R"({"index":0,"path":3,"size":1})" },
        { "index as text", R"({"index":"0","path":"a","size":1})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(FileEntry::fromJson(*wirejson::parseObject(c.json)));
    }
    // Unknown keys are ignored, so an object with more fields still decodes.
    EXPECT_TRUE(FileEntry::fromJson(*wirejson::parseObject(R"({"index":0,"path":"a","size":1,"extra":true})")));
}

TEST(FileEntry, EqualityAndHashUseAllFields)
{
    const FileEntry a { 1, "x", 2 };
    // Four entries go in and three remain: the second equals the first, while the others differ
    // from it in size or path alone.
    QSet<FileEntry> set { a, FileEntry { 1, "x", 2 }, FileEntry { 1, "x", 3 }, FileEntry { 1, "y", 2 } };
    EXPECT_EQ(set.size(), 3);
    EXPECT_NE(a, (FileEntry { 2, "x", 2 }));
}

TEST(FileList, CopiesShareTheListAndItsTextIsTheListsJson)
{
    const FileList none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.json(), QByteArray("[]"));
    EXPECT_EQ(none, FileList(std::vector<FileEntry> {}));

    // The quotes in a path must be escaped in the text, and the last size again exceeds what a
    // double holds exactly.
    const std::vector<FileEntry> entries { { 0, "a", 1 }, { 1, "b/\"c\"", 0 }, { 2, "é", 9007199254740993LL } };
    const FileList list(entries);
    const FileList copy = list; // NOLINT: the copy is the point
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[1].path, QStringLiteral("b/\"c\""));
    // Equal addresses prove that the copy shares the vector instead of duplicating it.
    EXPECT_EQ(&copy.entries(), &list.entries());
    EXPECT_EQ(copy, list);
    EXPECT_EQ(list, entries);
    EXPECT_NE(list, FileList({ { 0, "a", 1 } }));
    // Equal lists made apart are equal too.
    EXPECT_EQ(FileList(entries), list);

    QJsonArray expected;
    for (const FileEntry& e : entries)
        expected.append(e.toJson());
    EXPECT_EQ(*wirejson::parseArray(list.json()), expected);
    // The same data pointer shows that the text is made once and shared by both lists.
    EXPECT_EQ(copy.json().constData(), list.json().constData());
}

TEST(FileList, AppendingChangesOnlyThisListAndItsText)
{
    FileList list({ { 0, "a", 1 } });
    // Asking for the text before copying makes sure there is one to keep: the append must renew it
    // for this list but leave it alone for the copy.
    const QByteArray before = list.json();
    const FileList copy = list; // NOLINT: the copy must keep its list
    list.push_back({ 1, "b", 2 });
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.json(), before);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].path, QStringLiteral("b"));
    EXPECT_EQ(wirejson::parseArray(list.json())->size(), 2);

    // The only holder appends in place of a copy, and its text follows.
    FileList alone;
    for (int i = 0; i < 50000; ++i)
        alone.push_back({ i, QStringLiteral("f%1").arg(i), i });
    (void)alone.json();
    // The text for 50000 entries was just made, so the next json() must not return it unchanged.
    alone.push_back({ 50000, "last", 0 });
    // Resizing to the present size must lose nothing.
    alone.resize(50001);
    EXPECT_EQ(alone.size(), 50001u);
    EXPECT_EQ(wirejson::parseArray(alone.json())->size(), 50001);
    EXPECT_EQ(alone[50000].path, QStringLiteral("last"));
}
