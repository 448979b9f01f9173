/*
 * Answers "what time is it" from the system clocks or from one stepped number held in atomics.
 * now() and monotonic() look at the manual flag first; setManual() raises it, advance() moves the
 * number and useSystem() lowers it.
 */
#include "clock.h"

#include <chrono>

namespace platform {

std::atomic<bool> Clock::manual_ { false };
std::atomic<double> Clock::manualSeconds_ { 0 };

namespace {

double steadySeconds()
{
    using namespace std::chrono;
    return double(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1e9;
}

double systemSeconds()
{
    using namespace std::chrono;
    return double(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()) / 1e9;
}

// A manual clock keeps the two apart by what they were when it was set, so
// instants taken before a test froze time at "now" stay comparable.
std::atomic<double> manualSteadyOffset { 0 };

} // namespace

Date Clock::now()
{
    if (manual_.load(std::memory_order_acquire))
        return Date { manualSeconds_.load(std::memory_order_acquire) };
    return Date { systemSeconds() };
}

Instant Clock::monotonic()
{
    if (manual_.load(std::memory_order_acquire))
        return Instant { manualSeconds_.load(std::memory_order_acquire) + manualSteadyOffset.load() };
    return Instant { steadySeconds() };
}

void Clock::setManual(Date at)
{
    // Only the switch from system to manual takes the offset; setting again keeps it, so both
    // clocks shift alike. With steady at 50 and wall at 1000 it is -950, and monotonic() still
    // gives 50 at 1000.
    if (!manual_.load(std::memory_order_acquire))
        manualSteadyOffset.store(steadySeconds() - systemSeconds());
    manualSeconds_.store(at.seconds, std::memory_order_release);
    // Raised last: a reader that sees the flag also sees the time stored before it.
    manual_.store(true, std::memory_order_release);
}

void Clock::advance(double seconds)
{
    double current = manualSeconds_.load();
    // A failed exchange reloads current, so steps from two threads add up.
    while (!manualSeconds_.compare_exchange_weak(current, current + seconds)) { }
}

void Clock::useSystem()
{
    manual_.store(false, std::memory_order_release);
}

bool Clock::isManual()
{
    return manual_.load(std::memory_order_acquire);
}

} // namespace platform
