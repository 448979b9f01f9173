#include "platform/clock.h"

#include <gtest/gtest.h>

using platform::Clock;

namespace {

struct SystemClockAfter {
    ~SystemClockAfter() { Clock::useSystem(); }
};

} // namespace

TEST(Clock, AManualClockStepsDatesAndInstantsAlike)
{
    SystemClockAfter restore;
    const platform::Instant before = Clock::monotonic();
    Clock::setManual(Clock::now());
    const platform::Date date = Clock::now();
    const platform::Instant instant = Clock::monotonic();
    // Frozen at "now", instants taken just before stay comparable.
    EXPECT_GE(instant.since(before), -1.0);
    EXPECT_LT(instant.since(before), 60.0);

    Clock::advance(2.5);
    EXPECT_EQ(Clock::now().since(date), 2.5);
    EXPECT_EQ(Clock::monotonic().since(instant), 2.5);
    // Setting it again moves the date; the instants follow by the same step.
    Clock::setManual(date.adding(100));
    EXPECT_EQ(Clock::monotonic().since(instant), 100);
}

TEST(Clock, TheSystemsMonotonicClockNeverGoesBack)
{
    platform::Instant last = Clock::monotonic();
    for (int i = 0; i < 1000; ++i) {
        const platform::Instant next = Clock::monotonic();
        ASSERT_GE(next, last);
        last = next;
    }
}
