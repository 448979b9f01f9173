#include "model/rate_meter.h"

#include <gtest/gtest.h>

namespace {
platform::Instant at(double s)
{
    return platform::Instant { 1'700'000'000 + s };
}
} // namespace

TEST(RateMeter, NeedsTwoSecondsOfSamples)
{
    RateMeter m;
    EXPECT_FALSE(m.rate());
    m.add(0, at(0));
    EXPECT_FALSE(m.rate());
    m.add(900'000, at(1.9));
    EXPECT_FALSE(m.rate());
    m.add(1'000'000, at(2));
    ASSERT_TRUE(m.rate());
    EXPECT_DOUBLE_EQ(*m.rate(), 500'000.0);
}

TEST(RateMeter, KeepsTheLastTenSeconds)
{
    RateMeter m;
    m.add(0, at(0));
    m.add(100, at(0.5));
    m.add(200, at(1));
    m.add(1000, at(10.5));
    // The sample 10.5 s back is gone, the one exactly 10 s back stays.
    ASSERT_EQ(m.samples().size(), 3u);
    EXPECT_EQ(m.samples().front(), (RateMeter::Sample { at(0.5), 100 }));
    m.add(1100, at(11));
    ASSERT_EQ(m.samples().size(), 3u);
    EXPECT_EQ(m.samples().front(), (RateMeter::Sample { at(1), 200 }));
    EXPECT_DOUBLE_EQ(*m.rate(), 900.0 / 10.0);

    RateMeter everySecond;
    for (int s = 0; s <= 30; ++s)
        everySecond.add(s * 1000, at(s));
    EXPECT_EQ(everySecond.samples().size(), 11u);
    EXPECT_DOUBLE_EQ(*everySecond.rate(), 1000.0);
}

TEST(RateMeter, SameTotalGivesZeroAndAnIdleMeterKeepsItsRate)
{
    RateMeter m;
    for (int s = 0; s <= 5; ++s)
        m.add(s * 100, at(s));
    EXPECT_DOUBLE_EQ(*m.rate(), 100.0);
    // No longer fed: the samples and the rate stay.
    EXPECT_DOUBLE_EQ(*m.rate(), 100.0);
    for (int s = 6; s <= 20; ++s)
        m.add(500, at(s));
    ASSERT_TRUE(m.rate());
    EXPECT_DOUBLE_EQ(*m.rate(), 0.0);
}

TEST(RateMeter, AStepBackInTimeStillDropsEveryStaleSample)
{
    RateMeter m;
    m.add(0, at(100));
    m.add(100, at(101));
    // The clock steps back: the samples stay out of order until the newer
    // ones go stale too, and each stale one goes wherever it stands.
    m.add(200, at(50));
    m.add(300, at(95));
    ASSERT_EQ(m.samples().size(), 3u);
    EXPECT_EQ(m.samples().back(), (RateMeter::Sample { at(95), 300 }));
    EXPECT_FALSE(m.rate());
    m.add(400, at(112));
    ASSERT_EQ(m.samples().size(), 1u);
    // In order again: the usual window from here on.
    m.add(600, at(114));
    m.add(900, at(123));
    ASSERT_EQ(m.samples().size(), 2u);
    EXPECT_DOUBLE_EQ(*m.rate(), 300.0 / 9.0);
}
