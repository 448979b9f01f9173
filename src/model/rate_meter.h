#pragma once

#include "platform/clock.h"

#include <deque>
#include <optional>

// Estimates a speed from the running total of bytes its owner feeds it (never
// per-interval amounts) over the last 10 seconds. Owned by one engine, used on
// its thread only.
class RateMeter {
public:
    struct Sample {
        platform::Instant at;
        qint64 total = 0;
        friend bool operator==(const Sample&, const Sample&) = default;
    };

    // Appends the sample and drops every sample more than 10 s before `at`.
    void add(qint64 total, platform::Instant at);

    // Bytes per second from the oldest to the newest sample, once they span at
    // least 2 s; none before.
    std::optional<double> rate() const;

    const std::deque<Sample>& samples() const { return samples_; }

private:
    std::deque<Sample> samples_;
    bool outOfOrder_ = false; // after a clock step back, until the samples are sorted again
};
