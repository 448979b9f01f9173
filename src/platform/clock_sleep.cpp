#include "clock_sleep.h"

#include <QCoroTimer>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

namespace {

// How often a manual clock is looked at: short enough that a test stepping
// the clock sees the sleep end within one short wait.
constexpr qint64 manualPollMs = 10;
// Slices of a stoppable wait on the system clock.
constexpr qint64 stopPollMs = 100;

std::mutex wakesLock;
std::multiset<double> wakes;

// Holds the sleep's wake in the table for as long as its frame lives.
class Registered {
public:
    explicit Registered(platform::Instant due)
    {
        std::lock_guard lock(wakesLock);
        it_ = wakes.insert(due.seconds);
    }
    ~Registered()
    {
        std::lock_guard lock(wakesLock);
        wakes.erase(it_);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    std::multiset<double>::iterator it_;
};

} // namespace

QCoro::Task<> platform::sleepFor(double seconds, std::shared_ptr<const std::atomic<bool>> stop)
{
    const Instant due = Clock::monotonic().adding(std::max(0.0, seconds));
    const Registered registered(due);
    if (!Clock::isManual() && !stop) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(qint64(seconds * 1000.0)));
        co_return;
    }
    for (;;) {
        if (stop && stop->load())
            co_return;
        const double left = due.since(Clock::monotonic());
        if (left <= 0)
            co_return;
        const qint64 ms
            = Clock::isManual() ? manualPollMs : std::min<qint64>(stopPollMs, qint64(std::ceil(left * 1000.0)));
        co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
    }
}

std::optional<platform::Instant> platform::nextWake()
{
    std::lock_guard lock(wakesLock);
    if (wakes.empty())
        return std::nullopt;
    return Instant { *wakes.begin() };
}
