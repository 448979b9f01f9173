#pragma once

#include "platform/clock.h"

#include <QCoro/QCoroTask>
#include <atomic>
#include <memory>
#include <optional>

// A coroutine's pause measured on platform::Clock, so the one injectable
// clock drives every wait: with the system clock it is a timer; with a
// manual clock it ends once a test has stepped the clock past its wake time,
// and tests never sleep through a retry's wait. Any thread with an event
// loop; the table of wakes under way is behind a lock.
namespace platform {

// Waits `seconds` on Clock::monotonic(). Given `stop`, it ends early, and
// quietly, within a tenth of a second of the flag being set.
QCoro::Task<> sleepFor(double seconds, std::shared_ptr<const std::atomic<bool>> stop = {});

// Tests: the earliest wake of the sleeps under way; none while none is.
std::optional<Instant> nextWake();

} // namespace platform
