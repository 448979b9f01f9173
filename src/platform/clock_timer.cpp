/*
 * Fires a callback once its due instant is reached on the injectable clock. The QTimer only
 * prompts check(), which compares the clock with the due time and then waits again or fires; a
 * timer made by after() also deletes itself.
 */
#include "clock_timer.h"

#include <QPointer>
#include <cmath>

namespace {
// How often a manual clock is looked at: short enough that a test stepping
// the clock sees the timer fire within one short wait.
constexpr int manualPollMs = 10;
} // namespace

ClockTimer::ClockTimer(double seconds, std::function<void()> fire, QObject* parent)
    : QObject(parent)
    , due_(platform::Clock::monotonic().adding(std::max(0.0, seconds)))
    , fire_(std::move(fire))
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, &ClockTimer::check);
    timer_.start(0);
}

void ClockTimer::after(QObject* context, double seconds, std::function<void()> fire)
{
    // Made without a callback because the callback needs this pointer; the first check waits for
    // the event loop, by when fire_ is set.
    auto* timer = new ClockTimer(seconds, {}, nullptr);
    QPointer<QObject> guard(context);
    timer->fire_ = [timer, guard, fire = std::move(fire)] {
        timer->deleteLater();
        if (guard)
            fire();
    };
    if (context)
        QObject::connect(context, &QObject::destroyed, timer, &QObject::deleteLater);
}

void ClockTimer::cancel()
{
    fire_ = nullptr;
    timer_.stop();
}

void ClockTimer::check()
{
    const double left = due_.since(platform::Clock::monotonic());
    if (left > 0) {
        // The cap keeps the milliseconds within int: with 7200 s left it waits 3600000 ms, then
        // checks again.
        timer_.start(platform::Clock::isManual() ? manualPollMs : int(std::ceil(std::min(left, 3600.0) * 1000)));
        return;
    }
    if (fire_) {
        // Moved out first, so a callback that cancels or deletes this timer doesn't destroy the
        // function it is running in.
        auto fire = std::move(fire_);
        fire_ = nullptr;
        fire();
    }
}
