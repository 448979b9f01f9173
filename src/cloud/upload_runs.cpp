/*
 * Tracks upload runs from their start until nobody needs to wait for them. stop() moves a run from
 * going_ to stopping_, where it stays, even after ended() has settled it, until forgetStopping()
 * drops it; a waiter takes firstStopping() and its future.
 */
#include "upload_runs.h"

#include "platform/main_thread.h"

UploadRun::UploadRun()
{
    settled_.start();
    ended = settled_.future();
}

void UploadRun::cancel()
{
    cancelled = true;
    stop->store(true);
}

void UploadRun::settle()
{
    if (!ended.isFinished())
        settled_.finish();
}

UploadRuns::~UploadRuns()
{
    for (const auto& run : std::as_const(going_))
        run->cancel();
}

std::shared_ptr<UploadRun> UploadRuns::start(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    auto run = std::make_shared<UploadRun>();
    going_.insert(id, run);
    return run;
}

void UploadRuns::ended(const QUuid& id, const std::shared_ptr<UploadRun>& run)
{
    Q_ASSERT(onMainThread());
    if (going_.value(id) == run)
        going_.remove(id);
    run->settle();
}

void UploadRuns::stop(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const auto run = going_.take(id);
    if (!run)
        return;
    run->cancel();
    // A run that has already ended needs no waiting for.
    if (!run->ended.isFinished())
        stopping_.append(run);
}

std::shared_ptr<UploadRun> UploadRuns::firstStopping() const
{
    return stopping_.isEmpty() ? nullptr : stopping_.first();
}
