/*
 * Checks the line of text Readout makes from an optional rate and the bytes remaining, and when
 * two readouts are equal.
 */
#include "model/readout.h"

#include <gtest/gtest.h>

TEST(Readout, TextOfSpeedAndTimeLeft)
{
    struct Case {
        const char* name;
        std::optional<double> rate;
        qint64 remaining;
        std::optional<QString> text;
    };
    // Time left is the remaining bytes divided by the rate, rounded down: 599 at 10 is 59.9 and
    // shows 59s, and 200 seconds show 3m 20s. A second part of zero is left out. Nothing remaining
    // still shows 1s, and at one byte per second or less no time is shown.
    const Case cases[] = {
        { "no rate", std::nullopt, 1000, std::nullopt },
        { "half a byte per second", 0.5, 1000, QStringLiteral("Zero KB/s") },
        { "exactly one byte per second", 1.0, 1000, QStringLiteral("1 byte/s") },
        { "nothing remaining", 100, 0, QStringLiteral("100 bytes/s  ·  1s left") },
        { "seconds", 1'000'000, 45'000'000, QStringLiteral("1 MB/s  ·  45s left") },
        { "exactly a minute", 1'000'000, 60'000'000, QStringLiteral("1 MB/s  ·  1m left") },
        { "minutes and seconds", 1'000'000, 200'000'000, QStringLiteral("1 MB/s  ·  3m 20s left") },
        { "exactly an hour", 1'000'000, 3'600'000'000, QStringLiteral("1 MB/s  ·  1h left") },
        { "hours and minutes", 1'000'000, 3'900'000'000, QStringLiteral("1 MB/s  ·  1h 5m left") },
        { "just under a minute", 10, 599, QStringLiteral("10 bytes/s  ·  59s left") },
        { "zero rate", 0.0, 5, QStringLiteral("Zero KB/s") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((Readout { c.rate, c.remaining }).text(), c.text);
    }
}

TEST(Readout, EqualWhenBothFieldsAre)
{
    EXPECT_EQ((Readout { std::nullopt, 5 }), (Readout { std::nullopt, 5 }));
    // No rate gives no text and a rate of zero gives "Zero KB/s", so they must not compare equal.
    EXPECT_NE((Readout { std::nullopt, 5 }), (Readout { 0.0, 5 }));
    EXPECT_NE((Readout { 1.0, 5 }), (Readout { 1.0, 6 }));
}
