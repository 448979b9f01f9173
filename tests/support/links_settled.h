#pragma once

#include "net/peer_link.h"
#include "support/wait_for.h"

#include <QCoreApplication>
#include <atomic>
#include <memory>
#include <vector>

namespace testsupport {

// Waits until the two ends of the connections between `ours` and `theirs`
// have each handled every frame the other queued so far, and the main thread
// has run what handling them posted there. What the peers said has then had
// all its effect: a test can show that nothing (more) happened without
// sleeping on a guess. Work that this very handling started (an answer sent
// back) is not waited for; call again to let that settle too.
inline bool linksSettled(const std::vector<std::shared_ptr<PeerLink>>& ours,
    const std::vector<std::shared_ptr<PeerLink>>& theirs, int timeoutMs = 60000)
{
    // Whatever was asked of the links before this call has reached their queues.
    const auto reached = std::make_shared<std::atomic<size_t>>(0);
    for (const auto* side : { &ours, &theirs })
        for (const auto& link : *side)
            link->afterQueued([reached] { reached->fetch_add(1); });
    if (!waitFor([&] { return reached->load() == ours.size() + theirs.size(); }, timeoutMs))
        return false;
    const auto quiet = [&] {
        qint64 ourQueued = 0, ourWritten = 0, ourHandled = 0, theirQueued = 0, theirWritten = 0, theirHandled = 0;
        // A closed link says nothing more; its peer end closes in turn.
        for (const auto& link : ours) {
            if (link->isClosed())
                continue;
            ourQueued += link->framesQueued();
            ourWritten += link->framesWritten();
            ourHandled += link->framesHandled();
        }
        for (const auto& link : theirs) {
            if (link->isClosed())
                continue;
            theirQueued += link->framesQueued();
            theirWritten += link->framesWritten();
            theirHandled += link->framesHandled();
        }
        return ourQueued == ourWritten && theirQueued == theirWritten && ourWritten == theirHandled
            && theirWritten == ourHandled;
    };
    if (!waitFor(quiet, timeoutMs))
        return false;
    // Posted events run in order: once this one ran, so did all the work the
    // handlers had posted before.
    const auto marker = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [marker] { marker->store(true); }, Qt::QueuedConnection);
    return waitFor([&] { return marker->load(); }, timeoutMs);
}

} // namespace testsupport
