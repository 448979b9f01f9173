/*
 * Checks a pair of file size and time: its JSON form, strict decoding, and an equality that allows
 * no tolerance.
 */
#include "model/file_state.h"
#include "platform/wire_json.h"

#include <gtest/gtest.h>
#include <unordered_set>

TEST(FileState, GoldenJsonRoundTripsWithFractionalTime)
{
    // The quarter second is exact in binary, so the time can be compared without a margin.
    const QByteArray golden = R"({"size":42,"mtime":1700000000.25})";
    const auto s = FileState::fromJson(*wirejson::parseObject(golden));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (FileState { 42, 1700000000.25 }));
    EXPECT_EQ(FileState::fromJson(s->toJson()), s);
    EXPECT_EQ(s->toJson(), *wirejson::parseObject(golden));
}

TEST(FileState, RefusesMissingOrMistypedFields)
{
    // Each object lacks a field or gives it the wrong type; a fractional size is refused, not cut.
    const char* cases[] = {
        R"({"mtime":1})",
        R"({"size":1})",
        R"({"size":1.5,"mtime":1})",
        R"({"size":1,"mtime":"1"})",
        R"({"size":1,"mtime":null})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(FileState::fromJson(*wirejson::parseObject(json)));
    }
    // A whole-number time is still a number.
    EXPECT_EQ(FileState::fromJson(*wirejson::parseObject(R"({"size":1,"mtime":5})")), (FileState { 1, 5.0 }));
}

TEST(FileState, EqualOnlyWhenBothFieldsAreExactlyEqual)
{
    EXPECT_NE((FileState { 10, 100.0 }), (FileState { 10, 100.4 }));
    EXPECT_NE((FileState { 10, 100.0 }), (FileState { 11, 100.0 }));
    // The two equal states merge, and the one 0.4 later stays apart, leaving 2.
    std::unordered_set<FileState> set { { 10, 100.0 }, { 10, 100.0 }, { 10, 100.4 } };
    EXPECT_EQ(set.size(), 2u);
}
