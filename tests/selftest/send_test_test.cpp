#include "selftest/send_test.h"

#include <gtest/gtest.h>

TEST(SendTest, SkipListTakesPlainDecimalIntegersOnly)
{
    struct Case {
        const char* name;
        QString text;
        std::set<qint64> skip;
    };
    const Case cases[] = {
        { "empty", QString(), {} },
        { "two indices", QStringLiteral("0,2"), { 0, 2 } },
        { "a space makes a piece unreadable", QStringLiteral("0, 2"), { 0 } },
        { "empty pieces are dropped", QStringLiteral(",3,,5,"), { 3, 5 } },
        { "words and fractions are ignored", QStringLiteral("a,1.5,7,0x10"), { 7 } },
        { "repeats count once", QStringLiteral("4,4"), { 4 } },
        { "large index", QStringLiteral("123456789012"), { 123456789012 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SendTest::skipSet(c.text), c.skip);
    }
}
