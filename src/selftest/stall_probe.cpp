#include "stall_probe.h"

#include "platform/debug_log.h"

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
    const qint64 late = now - last_ - intervalMs;
    longestMs_ = std::max(longestMs_, late);
    last_ = now;
    // Each long one on its own line, so the log shows what came before it.
    if (late >= reportMs)
        debugLog(QStringLiteral("event loop: held up %1 ms").arg(late));
}
