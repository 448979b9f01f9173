#include "stall_probe.h"

StallProbe::StallProbe(QObject* parent)
    : QObject(parent)
{
    timer_.setInterval(intervalMs);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &StallProbe::tick);
    since_.start();
    timer_.start();
}

void StallProbe::tick()
{
    const qint64 now = since_.elapsed();
    // The tick was due `intervalMs` after the last one; anything beyond that
    // the loop spent elsewhere.
    longestMs_ = std::max(longestMs_, now - last_ - intervalMs);
    last_ = now;
}
