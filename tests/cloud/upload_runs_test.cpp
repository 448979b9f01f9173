/*
 * Follows upload runs through a table keyed by transfer id. Stopping a run cancels it and frees
 * its id at once, but keeps it in a list of stopping runs until it is let go, so a new run can
 * start under the same id meanwhile.
 */
#include "cloud/upload_runs.h"

#include <QUuid>
#include <gtest/gtest.h>

TEST(UploadRuns, AnOlderRunEndingLeavesTheNewerOneGoing)
{
    UploadRuns runs;
    const QUuid id = QUuid::createUuid();
    const auto first = runs.start(id);
    runs.stop(id);
    EXPECT_TRUE(first->cancelled);
    EXPECT_TRUE(CloudHTTP::stopped(first->stop));
    EXPECT_FALSE(runs.contains(id));
    EXPECT_EQ(runs.firstStopping(), first);

    const auto second = runs.start(id);
    // The late end of the first run names the same id as the second, so the run itself must be
    // compared before the entry is removed.
    runs.ended(id, first);
    EXPECT_TRUE(first->ended.isFinished());
    EXPECT_TRUE(runs.contains(id));
    EXPECT_FALSE(second->cancelled);
    // Waited for until it is let go, even once ended.
    EXPECT_TRUE(runs.anyStopping());
    runs.forgetStopping(first);
    EXPECT_FALSE(runs.anyStopping());
    EXPECT_EQ(runs.firstStopping(), nullptr);

    runs.ended(id, second);
    EXPECT_FALSE(runs.contains(id));
    EXPECT_TRUE(second->ended.isFinished());
}

TEST(UploadRuns, ARunThatHasEndedIsNotWaitedForWhenStopped)
{
    UploadRuns runs;
    const QUuid id = QUuid::createUuid();
    const auto run = runs.start(id);
    // The run has ended but is still in the table, so stop() finds it and cancels it without
    // anything to wait for.
    run->settle();
    run->settle(); // twice is once
    runs.stop(id);
    EXPECT_TRUE(run->cancelled);
    EXPECT_FALSE(runs.anyStopping());
    // Stopping what is not going changes nothing.
    runs.stop(id);
    runs.stop(QUuid::createUuid());
    EXPECT_FALSE(runs.anyStopping());
}

TEST(UploadRuns, TheRunsStillGoingAreCancelledWithTheTable)
{
    // Held outside the block so that the run outlives the table and can be looked at afterwards.
    std::shared_ptr<UploadRun> run;
    {
        UploadRuns runs;
        run = runs.start(QUuid::createUuid());
    }
    EXPECT_TRUE(run->cancelled);
    EXPECT_TRUE(CloudHTTP::stopped(run->stop));
}
