#include "clock.h"

#include <chrono>

namespace platform {

std::atomic<bool> Clock::manual_ { false };
std::atomic<double> Clock::manualSeconds_ { 0 };

Date Clock::now()
{
    if (manual_.load(std::memory_order_acquire))
        return Date { manualSeconds_.load(std::memory_order_acquire) };
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return Date { double(ns) / 1e9 };
}

void Clock::setManual(Date at)
{
    manualSeconds_.store(at.seconds, std::memory_order_release);
    manual_.store(true, std::memory_order_release);
}

void Clock::advance(double seconds)
{
    double current = manualSeconds_.load();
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
