#pragma once

#include "cloud/cloud_http.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QPromise>
#include <QUuid>
#include <memory>

// The state of one upload run, shared by the run and the parts it started.
// Main thread; the uploading threads only read `stop`.
struct UploadRun {
    UploadRun();

    // The user (or the engine's end) stopped it: it ends quietly.
    bool cancelled = false;
    // Ends the requests of its parts under way; also set, without
    // `cancelled`, to stop the other parts after the first failure.
    CloudHTTP::Stop stop = CloudHTTP::makeStop();
    // Finished once the run and every part it started have ended, so that
    // nothing of it reaches the provider afterwards: a deletion waits for it.
    QFuture<void> ended;

    void cancel();
    void settle();

private:
    QPromise<void> settled_;
};

// The upload runs of the cloud copies: at most one going per transfer, and
// the stopped ones whose parts have not all ended yet. Owned by CloudCopies;
// main thread.
class UploadRuns {
public:
    UploadRuns() = default;
    // Cancels the runs still going.
    ~UploadRuns();
    UploadRuns(const UploadRuns&) = delete;
    UploadRuns& operator=(const UploadRuns&) = delete;

    bool contains(const QUuid& id) const { return going_.contains(id); }
    // A new run for the transfer, going from now on.
    std::shared_ptr<UploadRun> start(const QUuid& id);
    // `run` ended: it is settled, and no longer the transfer's unless a newer
    // one took its place meanwhile.
    void ended(const QUuid& id, const std::shared_ptr<UploadRun>& run);
    // Cancels the transfer's run, if any; it is kept among the stopping runs
    // until every part it started has ended.
    void stop(const QUuid& id);

    bool anyStopping() const { return !stopping_.isEmpty(); }
    // The stopped run to wait for first; null when none is left.
    std::shared_ptr<UploadRun> firstStopping() const;
    void forgetStopping(const std::shared_ptr<UploadRun>& run) { stopping_.removeAll(run); }

private:
    QHash<QUuid, std::shared_ptr<UploadRun>> going_;
    QList<std::shared_ptr<UploadRun>> stopping_;
};
