#include "rate_meter.h"

#include <algorithm>

namespace {
constexpr double window = 10.0;
constexpr double minimumSpan = 2.0;
} // namespace

void RateMeter::add(qint64 total, platform::Instant at)
{
    samples_.push_back(Sample { at, total });
    // Samples are normally in time order, but a clock step back must not leave
    // stale ones behind the front: filter them all.
    const auto stale = [&](const Sample& s) { return at.since(s.at) > window; };
    samples_.erase(std::remove_if(samples_.begin(), samples_.end() - 1, stale), samples_.end() - 1);
}

std::optional<double> RateMeter::rate() const
{
    if (samples_.empty())
        return std::nullopt;
    const Sample& oldest = samples_.front();
    const Sample& newest = samples_.back();
    const double seconds = newest.at.since(oldest.at);
    if (seconds < minimumSpan)
        return std::nullopt;
    return double(newest.total - oldest.total) / seconds;
}
