/*
 * Checks a set of whole numbers by feeding the same values to a std::set and demanding the same
 * contents and the same answers. Values go in one at a time and in bulk, in sorted, reversed,
 * repeated and shuffled order. Lookup, erasing, copying and clearing are tested on a small set of
 * known values.
 */
#include "model/index_set.h"

#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>

// Every way of filling the set ends with what a std::set fed the same values
// holds: in order, each value once.
TEST(IndexSet, MatchesASetFedTheSameValues)
{
    struct Case {
        const char* name;
        std::vector<qint64> values;
    };
    // Takes 500 values from 180 different ones, from -300 up to 179 * 7 - 300 = 953, so many
    // repeat. The fixed seed keeps a failure repeatable.
    std::vector<qint64> shuffled(500);
    for (size_t i = 0; i < shuffled.size(); ++i)
        shuffled[i] = qint64(i % 180) * 7 - 300;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const std::vector<Case> cases {
        { "empty", {} },
        { "in order", { 0, 1, 2, 5, 9 } },
        { "backwards", { 9, 5, 2, 1, 0 } },
        { "repeats", { 3, 3, 1, 3, 1, 2, 2 } },
        { "nearly in order", { 0, 1, 3, 2, 4, 6, 5, 7 } },
        { "negative and large", { -5, qint64(1) << 40, 0, -1, qint64(1) << 40 } },
        { "shuffled with repeats", shuffled },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<qint64> wanted;
        IndexSet one;
        for (const qint64 v : c.values) {
            // std::set says whether the value is new, and the insert below must report the same,
            // with an iterator to the stored value even for a repeat.
            const bool isNew = wanted.insert(v).second;
            const auto [at, inserted] = one.insert(v);
            EXPECT_EQ(inserted, isNew);
            EXPECT_EQ(*at, v);
        }
        EXPECT_EQ(one, wanted);
        EXPECT_EQ(one.toSet(), wanted);

        // Many at once, into a set that already holds some of them.
        IndexSet many { 1, 2, 100 };
        many.insert(c.values.begin(), c.values.end());
        std::set<qint64> wantedMany = wanted;
        wantedMany.insert({ 1, 2, 100 });
        EXPECT_EQ(many, wantedMany);
    }
}

TEST(IndexSet, FindsCountsAndErases)
{
    IndexSet s { 4, 8, 15, 16, 23, 42 };
    EXPECT_EQ(s.size(), 6u);
    EXPECT_EQ(s.count(15), 1u);
    // 14 falls in a gap, 43 lies past the largest value and 3 before the smallest, so a search
    // that stops at the nearest element would be caught.
    EXPECT_EQ(s.count(14), 0u);
    EXPECT_EQ(s.count(43), 0u);
    EXPECT_EQ(s.find(3), s.end());
    // Must stop the test on failure, because the next line dereferences the iterator.
    ASSERT_NE(s.find(42), s.end());
    EXPECT_EQ(*s.find(42), 42);

    EXPECT_EQ(s.erase(16), 1u);
    EXPECT_EQ(s.erase(16), 0u);
    EXPECT_EQ(s.erase(99), 0u);
    EXPECT_EQ(s, (std::set<qint64> { 4, 8, 15, 23, 42 }));

    // A copy is a value of its own.
    IndexSet copy = s;
    copy.insert(5);
    EXPECT_FALSE(copy == s);
    EXPECT_EQ(s.count(5), 0u);

    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s, std::set<qint64> {});
}
