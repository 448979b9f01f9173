/*
 * Searches for a good connection count by comparing each measured rate with the one before. Once
 * the sender is reached, step raises the target until a raise stops paying, then only watches the
 * rate for a reason to search again. probeFrom carries the count to fall back to from one raise to
 * the next verdict.
 */
#include "connection_tuner.h"

#include <algorithm>

namespace {

// A measurement needs fresh samples from the new count of connections.
constexpr double searchStepSeconds = 12;
constexpr double gainFactor = 1.1;
constexpr double lossFactor = 0.9;
constexpr int lowestAfterLoss = 4;
constexpr double slowFraction = 0.5;
constexpr double slowSeconds = 20;
constexpr double settledSeconds = 120;

} // namespace

ConnectionTuner::ConnectionTuner(platform::Instant now)
    : lastAdapt(now)
    , settledAt(now)
{
}

void ConnectionTuner::reached(bool isNear)
{
    near = isNear;
    target = near ? 8 : 16;
    maxLinks = near ? 32 : 64;
}

ConnectionTuner::Outcome ConnectionTuner::step(std::optional<double> rate, platform::Instant now)
{
    if (settled) {
        if (!rate)
            return {};
        bestRate = std::max(bestRate, *rate);
        // slowSince keeps the first slow moment; a single rate at or above half of the best clears
        // it.
        if (*rate < slowFraction * bestRate)
            slowSince = slowSince.value_or(now);
        else
            slowSince.reset();
        QString reason;
        if (slowSince && now.since(*slowSince) > slowSeconds)
            reason = QStringLiteral("slowed down");
        else if (now.since(settledAt) > settledSeconds)
            reason = QStringLiteral("regular check");
        else
            return {};
        settled = false;
        // With no earlier rate to compare, the next search step raises from the current target,
        // unless that is already at the limit.
        lastRate.reset();
        lastAdapt = now;
        slowSince.reset();
        return { Step::searchAgain, reason };
    }

    if (!(now.since(lastAdapt) > searchStepSeconds) || !rate)
        return {};
    lastAdapt = now;
    const int raise = near ? 4 : 8;
    bool settle = false;
    // Near, starting from 8: a rate of 100 raises to 12, then 115 raises to 16, and 118, not above
    // 126.5, settles back on 12.
    if (!lastRate) {
        settle = target >= maxLinks;
    } else if (*rate > gainFactor * *lastRate && target < maxLinks) {
        settle = false;
    } else if (*rate < lossFactor * *lastRate) {
        target = probeFrom.value_or(std::max(target - 4, lowestAfterLoss));
        settle = true;
    } else {
        // Also a gain with no room left: the last raise is not kept.
        target = probeFrom.value_or(target);
        settle = true;
    }
    lastRate = rate;
    if (!settle) {
        probeFrom = target;
        target = std::min(target + raise, maxLinks);
        return { Step::raised, {} };
    }
    settled = true;
    probeFrom.reset();
    settledAt = now;
    bestRate = *rate;
    slowSince.reset();
    return { Step::settled, {} };
}
