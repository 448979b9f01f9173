#include "platform/clock_sleep.h"
#include "support/wait_for.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using platform::Clock;

namespace {

struct SystemClockAfter {
    ~SystemClockAfter() { Clock::useSystem(); }
};

// Starts a sleep; `done` turns true once it has ended.
void startSleep(double seconds, std::shared_ptr<bool> done, std::shared_ptr<std::atomic<bool>> stop = {})
{
    [](double seconds, std::shared_ptr<bool> done, std::shared_ptr<std::atomic<bool>> stop) -> QCoro::Task<> {
        co_await platform::sleepFor(seconds, stop);
        *done = true;
    }(seconds, std::move(done), std::move(stop));
}

} // namespace

// On a manual clock a sleep is a wake time that the test steps to: it is
// listed while it waits, ends once the clock has passed it, and leaves the
// list with its end; the earliest of two is the one listed.
TEST(ClockSleep, OnAManualClockASleepEndsOnceTheClockIsSteppedPastItsWake)
{
    SystemClockAfter restore;
    Clock::setManual(Clock::now());
    const platform::Instant start = Clock::monotonic();
    ASSERT_FALSE(platform::nextWake());
    const auto late = std::make_shared<bool>(false);
    const auto early = std::make_shared<bool>(false);
    startSleep(3600, late);
    startSleep(30, early);
    ASSERT_TRUE(platform::nextWake());
    EXPECT_NEAR(platform::nextWake()->since(start), 30, 1e-3);

    Clock::advance(29.9);
    EXPECT_FALSE(*early);
    EXPECT_NEAR(platform::nextWake()->since(start), 30, 1e-3);
    Clock::advance(0.2);
    ASSERT_TRUE(testsupport::waitFor([&] { return *early; }, 5000));
    EXPECT_FALSE(*late);
    EXPECT_NEAR(platform::nextWake()->since(start), 3600, 1e-3);

    Clock::advance(3600);
    ASSERT_TRUE(testsupport::waitFor([&] { return *late; }, 5000));
    EXPECT_FALSE(platform::nextWake());
}

// A stop ends the wait early on either clock; without one, the system clock
// waits for real.
TEST(ClockSleep, AStopEndsTheWaitAndTheSystemClockWaitsForReal)
{
    for (const bool manual : { false, true }) {
        SCOPED_TRACE(manual ? "manual clock" : "system clock");
        SystemClockAfter restore;
        if (manual)
            Clock::setManual(Clock::now());
        const auto done = std::make_shared<bool>(false);
        const auto stop = std::make_shared<std::atomic<bool>>(false);
        startSleep(3600, done, stop);
        EXPECT_FALSE(*done);
        stop->store(true);
        ASSERT_TRUE(testsupport::waitFor([&] { return *done; }, 5000));
        EXPECT_FALSE(platform::nextWake());
    }

    QElapsedTimer timer;
    timer.start();
    const auto done = std::make_shared<bool>(false);
    startSleep(0.05, done);
    ASSERT_TRUE(testsupport::waitFor([&] { return *done; }, 5000));
    EXPECT_GE(timer.elapsed(), 45);
}
