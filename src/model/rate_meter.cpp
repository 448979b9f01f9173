#include "rate_meter.h"

#include <algorithm>

namespace {
constexpr double window = 10.0;
constexpr double minimumSpan = 2.0;
} // namespace

void RateMeter::add(qint64 total, platform::Instant at)
{
    const auto stale = [&](const Sample& s) { return at.since(s.at) > window; };
    if (!samples_.empty() && at < samples_.back().at)
        outOfOrder_ = true;
    samples_.push_back(Sample { at, total });
    if (!outOfOrder_) {
        // In time order the stale samples are the oldest ones: a piece costs
        // the same whatever number of pieces arrived in the last 10 s.
        while (samples_.size() > 1 && stale(samples_.front()))
            samples_.pop_front();
        return;
    }
    // A clock step back must not leave stale ones behind the front: filter
    // them all until the samples are back in order.
    samples_.erase(std::remove_if(samples_.begin(), samples_.end() - 1, stale), samples_.end() - 1);
    outOfOrder_ = !std::is_sorted(
        samples_.begin(), samples_.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; });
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
