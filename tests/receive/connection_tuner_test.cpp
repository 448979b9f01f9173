/*
 * Checks the search for a good number of links to a sender. While searching, step() compares the
 * new rate with the last one: a gain raises the target and keeps the old count in probeFrom,
 * anything else settles. Once settled, it watches for a slow spell or a long time without a check,
 * and then searches again. Rates and times are passed in, so minutes pass without waiting, and
 * some tests set the public fields to start in the middle of a search.
 */
#include "receive/connection_tuner.h"

#include <gtest/gtest.h>

namespace {

using Step = ConnectionTuner::Step;
const platform::Instant t0 { 1'800'000'000 };

// A tuner that has just reached its sender at t0.
ConnectionTuner reachedAt(bool isNear)
{
    ConnectionTuner tuner(t0);
    // The distance sets the start and the bound: 8 links of at most 32 for a near sender, 16 of at
    // most 64 for a far one.
    tuner.reached(isNear);
    return tuner;
}

} // namespace

TEST(ConnectionTuner, AFarSenderWalksUpAndSettlesBeforeTheLastRaise)
{
    ConnectionTuner tuner = reachedAt(false);
    EXPECT_EQ(tuner.target, 16);
    EXPECT_EQ(tuner.maxLinks, 64);
    const double r1 = 40e6;
    // Not before 12 s have passed.
    EXPECT_EQ(tuner.step(r1, t0.adding(12)).step, Step::none);
    EXPECT_EQ(tuner.target, 16);
    // The first measurement has nothing to be compared with, so below the bound it raises at once,
    // here by 8.
    EXPECT_EQ(tuner.step(r1, t0.adding(12.5)).step, Step::raised);
    EXPECT_EQ(tuner.target, 24);
    EXPECT_EQ(tuner.probeFrom, 16);
    // The wait counts from the last raise at 12.5 s, so only 7.5 s have passed.
    EXPECT_EQ(tuner.step(1.2 * r1, t0.adding(20)).step, Step::none);
    EXPECT_EQ(tuner.step(1.2 * r1, t0.adding(25)).step, Step::raised);
    EXPECT_EQ(tuner.target, 32);
    EXPECT_EQ(tuner.probeFrom, 24);
    // A factor of 1.05 is not above 1.1, so the last raise brought too little and the target
    // returns to probeFrom, 24.
    EXPECT_EQ(tuner.step(1.05 * 1.2 * r1, t0.adding(37.5)).step, Step::settled);
    EXPECT_EQ(tuner.target, 24);
    EXPECT_TRUE(tuner.settled);
    EXPECT_FALSE(tuner.probeFrom);
    EXPECT_EQ(tuner.settledAt, t0.adding(37.5));
    // The best rate is the one just measured, 50.4e6, although the target has gone back.
    EXPECT_DOUBLE_EQ(tuner.bestRate, 1.05 * 1.2 * r1);
}

TEST(ConnectionTuner, ANearSenderRaisesByFourNeverAboveItsBound)
{
    ConnectionTuner tuner = reachedAt(true);
    EXPECT_EQ(tuner.target, 8);
    EXPECT_EQ(tuner.maxLinks, 32);
    std::vector<int> walk { tuner.target };
    double rate = 10e6;
    double at = 0;
    // The count ends the loop should the tuner never settle. Here six raises lead from 8 to 32,
    // and the seventh step settles.
    while (!tuner.settled && walk.size() < 20) {
        at += 13;
        rate *= 1.5;
        if (tuner.step(rate, t0.adding(at)).step == Step::raised)
            walk.push_back(tuner.target);
    }
    EXPECT_EQ(walk, (std::vector<int> { 8, 12, 16, 20, 24, 28, 32 }));
    // A gain at the bound is not kept: it settles before the last raise.
    EXPECT_EQ(tuner.target, 28);
}

TEST(ConnectionTuner, AtTheBoundTheFirstMeasurementSettlesAtOnce)
{
    ConnectionTuner tuner = reachedAt(true);
    // The tuner is at its bound with no earlier rate and no probe, so it can neither raise nor go
    // back, and the count stays.
    tuner.target = 32;
    EXPECT_EQ(tuner.step(5e6, t0.adding(13)).step, Step::settled);
    EXPECT_EQ(tuner.target, 32);
    EXPECT_EQ(tuner.lastRate, 5e6);
}

TEST(ConnectionTuner, WhatTheSecondMeasurementDecides)
{
    struct Case {
        const char* name;
        int target;
        // Empty when the current target was not reached by a raise, so there is no count to go
        // back to.
        std::optional<int> probeFrom;
        double factor; // new rate / last rate
        Step step;
        int after;
    };
    const double last = 20e6;
    // Without a probe a loss takes off four links, 24 to 20, but never goes below four: 6 would
    // give 2 and becomes 4.
    const std::vector<Case> cases {
        { "a gain raises again", 24, 16, 1.2, Step::raised, 32 },
        { "exactly 1.1 is no gain", 24, 16, 1.1, Step::settled, 16 },
        { "exactly 0.9 is no loss", 24, 16, 0.9, Step::settled, 16 },
        { "a loss goes back", 24, 16, 0.8, Step::settled, 16 },
        { "a loss without a probe lowers by four", 24, std::nullopt, 0.8, Step::settled, 20 },
        { "but not below four", 6, std::nullopt, 0.5, Step::settled, 4 },
        { "no change without a probe stays", 24, std::nullopt, 1.0, Step::settled, 24 },
        { "a gain at the bound settles before the raise", 64, 56, 1.2, Step::settled, 56 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTuner tuner = reachedAt(false);
        tuner.target = c.target;
        tuner.probeFrom = c.probeFrom;
        // A last rate makes the next step a second measurement; without one the tuner would raise
        // and not compare.
        tuner.lastRate = last;
        EXPECT_EQ(tuner.step(c.factor * last, t0.adding(13)).step, c.step);
        EXPECT_EQ(tuner.target, c.after);
        EXPECT_EQ(tuner.lastRate, c.factor * last);
    }
}

TEST(ConnectionTuner, NoRateNoStepHoweverLong)
{
    ConnectionTuner tuner = reachedAt(false);
    EXPECT_EQ(tuner.step(std::nullopt, t0.adding(1000)).step, Step::none);
    EXPECT_EQ(tuner.target, 16);
    // A step without a rate does not restart the wait, which still counts from t0.
    EXPECT_EQ(tuner.lastAdapt, t0);
    tuner.settled = true;
    tuner.bestRate = 10e6;
    EXPECT_EQ(tuner.step(std::nullopt, t0.adding(5000)).step, Step::none);
    EXPECT_TRUE(tuner.settled);
}

TEST(ConnectionTuner, SettledItSearchesAgainWhenSlowOrAfterTwoMinutes)
{
    const auto settledTuner = [] {
        ConnectionTuner tuner = reachedAt(false);
        tuner.target = 24;
        tuner.settled = true;
        tuner.settledAt = t0;
        // With this best rate, slow means below 5e6.
        tuner.bestRate = 10e6;
        return tuner;
    };

    // Exactly half of the best is not slow.
    ConnectionTuner tuner = settledTuner();
    EXPECT_EQ(tuner.step(5e6, t0.adding(10)).step, Step::none);
    EXPECT_FALSE(tuner.slowSince);

    // Slow for 21 s: a new search, from the same count.
    EXPECT_EQ(tuner.step(4.9e6, t0.adding(20)).step, Step::none);
    EXPECT_EQ(tuner.slowSince, t0.adding(20));
    // Slow since 20 s, this is exactly 20 s and not yet enough; the reading at 41 s makes it 21.
    EXPECT_EQ(tuner.step(4.9e6, t0.adding(40)).step, Step::none);
    const auto again = tuner.step(4.9e6, t0.adding(41));
    EXPECT_EQ(again.step, Step::searchAgain);
    EXPECT_EQ(again.reason, "slowed down");
    EXPECT_FALSE(tuner.settled);
    // Without a last rate the next step counts as a first measurement, which is why it raises at
    // 53.5 s though the rate has not grown.
    EXPECT_FALSE(tuner.lastRate);
    EXPECT_FALSE(tuner.slowSince);
    EXPECT_EQ(tuner.lastAdapt, t0.adding(41));
    EXPECT_EQ(tuner.target, 24);
    EXPECT_DOUBLE_EQ(tuner.bestRate, 10e6);
    // The first step of the new search comes more than 12 s later.
    EXPECT_EQ(tuner.step(5e6, t0.adding(53)).step, Step::none);
    EXPECT_EQ(tuner.step(5e6, t0.adding(53.5)).step, Step::raised);
    EXPECT_EQ(tuner.target, 32);

    // A recovery resets the slow time; it starts again at the next slow reading.
    tuner = settledTuner();
    tuner.step(4e6, t0.adding(10));
    tuner.step(6e6, t0.adding(25));
    EXPECT_FALSE(tuner.slowSince);
    tuner.step(4e6, t0.adding(27));
    EXPECT_EQ(tuner.slowSince, t0.adding(27));
    // Only 18 s have passed since 27 s. Counted from the first slow reading at 10 s it would be
    // 35, and a new search would start.
    EXPECT_EQ(tuner.step(4e6, t0.adding(45)).step, Step::none);

    // A better rate raises the best.
    tuner = settledTuner();
    tuner.step(12e6, t0.adding(10));
    EXPECT_DOUBLE_EQ(tuner.bestRate, 12e6);

    // Settled for 121 s: a regular check even at full speed.
    tuner = settledTuner();
    // The rate equals the best, so only the time can start a search, and exactly 120 s is not
    // enough.
    EXPECT_EQ(tuner.step(10e6, t0.adding(120)).step, Step::none);
    const auto check = tuner.step(10e6, t0.adding(121));
    EXPECT_EQ(check.step, Step::searchAgain);
    EXPECT_EQ(check.reason, "regular check");
}
