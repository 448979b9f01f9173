#include "platform/numeric_order.h"

#include <gtest/gtest.h>

// One table for both orders the application uses: file names as a file
// manager lists them (case folded) and build numbers (as they stand). Each
// pair is checked both ways round.
TEST(NumericOrder, RunsOfDigitsCompareByValueAndCaseFoldsOnlyWhenAsked)
{
    struct Case {
        const char* a;
        const char* b;
        int insensitive; // sign with Qt::CaseInsensitive
        int sensitive; // sign with Qt::CaseSensitive
    };
    const Case cases[] = {
        { "a", "B", -1, 1 },
        { "b", "A", 1, 1 },
        { "Same", "same", 0, -1 },
        { "c9", "c10", -1, -1 },
        { "c010", "c10", 0, 0 },
        { "x2y", "x2z", -1, -1 },
        { "file", "file1", -1, -1 },
        { "10", "9", 1, 1 },
        { "12", "12", 0, 0 },
        { "012", "12", 0, 0 },
        { "1.10", "1.9", 1, 1 },
        { "1.2.3", "1.2", 1, 1 },
        { "2b", "2a", 1, 1 },
        { "100", "99", 1, 1 },
        // Longer than any integer type: compared as text, never converted.
        { "99999999999999999999", "99999999999999999998", 1, 1 },
        { "", "0", -1, -1 },
        { "", "", 0, 0 },
    };
    const auto sign = [](int r) { return (r > 0) - (r < 0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const QString a = QString::fromLatin1(c.a), b = QString::fromLatin1(c.b);
        EXPECT_EQ(sign(platform::compareNumeric(a, b, Qt::CaseInsensitive)), c.insensitive);
        EXPECT_EQ(sign(platform::compareNumeric(b, a, Qt::CaseInsensitive)), -c.insensitive);
        EXPECT_EQ(sign(platform::compareNumeric(a, b, Qt::CaseSensitive)), c.sensitive);
        EXPECT_EQ(sign(platform::compareNumeric(b, a, Qt::CaseSensitive)), -c.sensitive);
    }
}
