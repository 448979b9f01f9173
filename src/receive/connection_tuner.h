#pragma once

#include "platform/clock.h"

#include <QString>
#include <optional>

// How many parallel connections one receiving transfer wants. It raises the
// count step by step while each raise buys more than 10 % of throughput,
// settles on the count before the last raise, and searches again when the
// rate sinks below half of the best for a while or after two minutes settled.
// A plain value held by the transfer's live state; the engine feeds it the
// measured rate once per heartbeat and acts on the outcome (opening or
// closing connections). Main thread.
struct ConnectionTuner {
    // What one step did.
    enum class Step { none, raised, settled, searchAgain };
    struct Outcome {
        Step step = Step::none;
        // Why a settled search starts again: "slowed down" or "regular check".
        QString reason;
    };

    explicit ConnectionTuner(platform::Instant now = platform::Clock::monotonic());

    // The sender was just reached: near (private or loopback) senders start
    // at 8 of at most 32 connections, others at 16 of at most 64.
    void reached(bool isNear);

    // One step with the current rate (bytes per second; none until it can be
    // measured).
    Outcome step(std::optional<double> rate, platform::Instant now);

    // Wanted number of connections, main one included, and its upper bound.
    int target = 8;
    int maxLinks = 32;
    bool near = false;
    bool settled = false;
    platform::Instant lastAdapt;
    std::optional<double> lastRate;
    std::optional<int> probeFrom;
    platform::Instant settledAt;
    double bestRate = 0;
    std::optional<platform::Instant> slowSince;
};
