#include "upload_speeds.h"

namespace {

// Shorter spans than this swing with every part that starts or ends.
constexpr double leastSpan = 2;
// The shares of the new measure and of the speed shown before.
constexpr double newShare = 0.4;
constexpr double oldShare = 0.6;

} // namespace

bool UploadSpeeds::note(const QUuid& id, qint64 total, platform::Date now)
{
    const auto it = sample_.find(id);
    if (it == sample_.end()) {
        sample_.insert(id, Sample { total, now });
        return false;
    }
    const double elapsed = now.since(it->at);
    if (elapsed < leastSpan)
        return false;
    const double moved = double(total - it->bytes);
    double rate = (moved < 1 ? 0.0 : moved) / elapsed;
    const auto old = speed_.find(id);
    if (old != speed_.end())
        rate = newShare * rate + oldShare * old.value();
    *it = Sample { total, now };
    if (old != speed_.end() && old.value() == rate)
        return false;
    speed_.insert(id, rate);
    return true;
}

bool UploadSpeeds::hide(const QUuid& id)
{
    return speed_.remove(id) > 0;
}

bool UploadSpeeds::reset(const QUuid& id)
{
    sample_.remove(id);
    return hide(id);
}
