#pragma once

#include "platform/clock.h"

#include <QHash>
#include <QUuid>

// The speed shown for each cloud copy going up: the bytes sent over at least
// 2 s, smoothed with the speed shown before. Fed with the running totals the
// uploading threads report through the main thread. Owned by CloudCopies;
// main thread.
class UploadSpeeds {
public:
    const QHash<QUuid, double>& all() const { return speed_; }

    // The copy's run had sent `total` bytes at `now`: true when the speed
    // shown changed.
    bool note(const QUuid& id, qint64 total, platform::Date now);
    // Shows no speed for the copy; true when one was shown.
    bool hide(const QUuid& id);
    // The same, and the samples go too, so the next run measures afresh.
    bool reset(const QUuid& id);

private:
    struct Sample {
        qint64 bytes = 0;
        platform::Date at;
    };
    QHash<QUuid, double> speed_;
    QHash<QUuid, Sample> sample_;
};
