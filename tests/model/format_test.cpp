/*
 * Pins the texts for byte counts, rates, percentages and remaining time. Each test is a table of
 * inputs and expected strings, many of them at the edges where rounding or the choice of unit
 * changes.
 */
#include "model/format.h"

#include <gtest/gtest.h>

TEST(Format, ByteCountsInFileStyle)
{
    struct Case {
        qint64 bytes;
        const char* text;
    };
    // Units step by 1000, with no decimals for KB, at most one for MB and two from GB on, and
    // zeros at the end are dropped. 1,250,000 is 1.25 MB, a tie that goes to 1.2. Rounding can
    // lift a count into the next unit: 999,999 would be 1000 KB and so reads "1 MB".
    const Case cases[] = {
        { 0, "Zero KB" },
        { 1, "1 byte" },
        { 2, "2 bytes" },
        { 999, "999 bytes" },
        { 1000, "1 KB" },
        { 1499, "1 KB" },
        { 1500, "2 KB" },
        { 2500, "2 KB" }, // ties go to the even number
        { 999'499, "999 KB" },
        { 999'999, "1 MB" },
        { 1'000'000, "1 MB" },
        { 1'250'000, "1.2 MB" },
        { 1'500'000, "1.5 MB" },
        { 12'345'678, "12.3 MB" },
        { 999'960'000, "1 GB" },
        { 1'000'000'000, "1 GB" },
        { 3'270'000'000, "3.27 GB" },
        { 3'200'000'000, "3.2 GB" },
        { 1'234'567'890'123, "1.23 TB" },
        { 5'000'000'000'000'000, "5 PB" },
        { std::numeric_limits<qint64>::max(), "9.22 EB" },
        { -1, "-1 byte" },
        { -1500, "-2 KB" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Format::byteCount(c.bytes), c.text);
    }
}

TEST(Format, RateCutsToWholeBytes)
{
    struct Case {
        double rate;
        const char* text;
    };
    // The fraction of a byte is dropped before formatting, so 0.9 reads as zero and 1.5 as one
    // byte.
    const Case cases[] = {
        { 0, "Zero KB/s" },
        { 0.9, "Zero KB/s" },
        { 1.5, "1 byte/s" },
        { 1500.0, "2 KB/s" },
        { 1500.9, "2 KB/s" },
        { 500'000, "500 KB/s" },
        { 12'500'000.7, "12.5 MB/s" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(Format::rate(c.rate), c.text);
    }
    EXPECT_EQ(Format::rate(1500.0), Format::rate(1500.9));
}

TEST(Format, PercentRoundsDown)
{
    struct Case {
        double fraction;
        const char* text;
    };
    // This is a true floor, not a cut towards zero: -0.001 is -0.1 percent and becomes -1%. Values
    // above 1 are not capped.
    const Case cases[] = {
        { 0, "0%" },
        { 0.999, "99%" },
        { 1.0, "100%" },
        { 0.5, "50%" },
        { 0.0099, "0%" },
        { -0.001, "-1%" },
        { 1.5, "150%" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(Format::percent(c.fraction), c.text);
    }
}

TEST(Format, TimeLeftInAtMostTwoUnits)
{
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are dropped once there are hours, and a unit that is zero is left out: 3659 is 1h 0m
    // 59s and reads "1h". There are no days, so 90000 seconds stay 25h.
    const Case cases[] = {
        { 1, "1s" },
        { 45, "45s" },
        { 59.9, "59s" },
        { 60, "1m" },
        { 200, "3m 20s" },
        { 3599, "59m 59s" },
        { 3600, "1h" },
        { 3900, "1h 5m" },
        { 3659, "1h" },
        { 90000, "25h" },
        { 3600.0 * 1234 + 60, "1,234h 1m" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Format::timeLeft(c.seconds), c.text);
    }
}
