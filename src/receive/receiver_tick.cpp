// The engine's heartbeat: silent and stalled connections, requests that took
// too long, topping up and tuning the number of connections, progress
// reports and saving.
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "receive/piece_scheduler.h"
#include "receive/receiver_support.h"
#include "receiver.h"

#include <QRandomGenerator>

using namespace receiversupport;

namespace {

constexpr double silentSeconds = 25;
// Keep-alive pings and headers are smaller than this; pieces are not.
constexpr qint64 trafficBytes = 16'384;
constexpr double stalledSeconds = 60;
constexpr double shortTimeout = 20;
constexpr double longTimeout = 90;
constexpr double busyHolderLimit = 180;
constexpr double topUpSpacing = 4;
constexpr double progressSpacing = 2;
constexpr double saveSpacing = 3;

Receiver::LinkPtr anyOf(const std::vector<Receiver::LinkPtr>& links)
{
    if (links.empty())
        return nullptr;
    return links[size_t(QRandomGenerator::global()->bounded(quint32(links.size())))];
}

} // namespace

void Receiver::tick()
{
    Q_ASSERT(onMainThread());
    using S = IncomingTransfer::State;
    const platform::Instant now = platform::Clock::monotonic();
    const QList<QUuid> ids = live_.keys();
    for (const QUuid& id : ids) {
        const auto live = live_.value(id);
        const IncomingTransfer* t = find(id);
        if (!live || !t)
            continue;

        // A connection that has said nothing for a while is gone, whatever
        // the transfer is doing; its closing is handled like any other.
        for (const LinkPtr& link : std::vector<LinkPtr>(live->links)) {
            if (now.since(link->lastReceived()) > silentSeconds)
                link->cancel();
        }
        if (t->state != S::receiving)
            continue;

        if (!live->unfinished.empty() && !(now < live->finishRetryAt)) {
            const std::set<qint64> files = std::exchange(live->unfinished, {});
            debugLog(QStringLiteral("receiver: trying to finish %1 files again").arg(files.size()));
            for (const qint64 file : files) {
                if (!finishing_[id].count(file))
                    completeFile(id, *live, file);
            }
        }

        // Traffic: real growth of a connection's byte count, or a piece.
        platform::Instant latest = live->lastPieceAt;
        for (const LinkPtr& link : live->links) {
            const qint64 bytes = link->bytesIn();
            const auto it = live->flow.find(link.get());
            if (it == live->flow.end()) {
                live->flow[link.get()] = { bytes, distantPast() };
            } else if (bytes > it->second.bytes + trafficBytes) {
                it->second = { bytes, now };
                latest = now;
            } else {
                latest = std::max(latest, it->second.at);
            }
        }
        std::erase_if(live->flow, [&](const auto& entry) {
            return std::none_of(
                live->links.begin(), live->links.end(), [&](const LinkPtr& l) { return l.get() == entry.first; });
        });

        if (!live->requested.empty() && now.since(latest) > stalledSeconds) {
            debugLog(QStringLiteral("receiver: nothing for 60 s, reconnecting"));
            teardown(id);
            edit(id, [](IncomingTransfer& r) {
                r.state = S::connecting;
                r.note = QStringLiteral("Reconnecting to the sender…");
            });
            connect(id);
            touched();
            continue;
        }

        if (live->cloud) {
            schedule(id);
            continue;
        }

        // Near the end every missing piece holds the transfer up: ask again sooner.
        const qint64 remaining = PieceScheduler::remainingPieces(*t, *live);
        const qint64 n = qint64(live->links.size());
        const double timeout = remaining > std::max<qint64>(n, 4) ? longTimeout : shortTimeout;
        const auto requested = live->requested;
        for (const auto& [key, at] : requested) {
            if (!(now.since(at) > timeout))
                continue;
            std::vector<LinkPtr> holders;
            std::vector<LinkPtr> others;
            bool busyHolder = false;
            for (const LinkPtr& link : live->links) {
                const auto held = live->inFlight.find(link.get());
                if (held != live->inFlight.end() && held->second.count(key)) {
                    holders.push_back(link);
                    const auto f = live->flow.find(link.get());
                    busyHolder = busyHolder || (f != live->flow.end() && now.since(f->second.at) < timeout);
                } else {
                    others.push_back(link);
                }
            }
            // A connection still delivering is probably just busy with the
            // pieces queued before this one.
            if (busyHolder && now.since(at) < busyHolderLimit)
                continue;
            const LinkPtr picked = others.empty() ? anyOf(live->links) : anyOf(others);
            const std::optional<qint64> pieceSize = find(id)->pieceSize;
            if (picked && pieceSize) {
                request(*live, key, picked);
                RequestHeader header;
                header.file = key.file;
                header.indices = { key.index };
                header.pieceSize = *pieceSize;
                picked->send(WireMessage(WireKind::request, header));
                debugLog(QStringLiteral("receiver: asking again for piece %1 of file %2").arg(key.index).arg(key.file));
            } else {
                unrequest(*live, key);
                live->retry.push_back(key);
            }
        }

        if (qEnvironmentVariableIsSet("KESTROVE_TEST_DROP")) {
            std::vector<LinkPtr> droppable;
            for (const LinkPtr& link : live->links) {
                if (link != live->main)
                    droppable.push_back(link);
            }
            if (const LinkPtr victim = anyOf(droppable)) {
                debugLog(QStringLiteral("test: dropping a connection (%1 open)").arg(live->links.size()));
                victim->cancel();
            }
        }

        if (int(live->links.size()) + live->opening < live->tuning.target
            && now.since(live->lastTopUp) > topUpSpacing) {
            live->lastTopUp = now;
            debugLog(QStringLiteral("receiver topping up: %1 of %2 connections")
                         .arg(live->links.size())
                         .arg(live->tuning.target));
            openMore(id);
        }

        tune(id, *live, now);

        if (now.since(live->lastProgress) > progressSpacing)
            sendProgress(id, *live);
        schedule(id);
    }
    if (dirty_ && now.since(lastSave_) > saveSpacing) {
        dirty_ = false;
        lastSave_ = now;
        app_.saveInBackground({});
    }
}

void Receiver::tune(const QUuid& id, Live& live, platform::Instant now)
{
    const ConnectionTuner::Outcome outcome = live.tuning.step(live.meter.rate(), now);
    switch (outcome.step) {
    case ConnectionTuner::Step::none:
        return;
    case ConnectionTuner::Step::searchAgain:
        debugLog(
            QStringLiteral("receiver tuning again (%1) at %2 connections").arg(outcome.reason).arg(live.tuning.target));
        return;
    case ConnectionTuner::Step::settled: {
        // The main connection stays; of the others the first target − 1 do.
        const int keep = std::max(live.tuning.target - 1, 0);
        int kept = 0;
        for (const LinkPtr& link : std::vector<LinkPtr>(live.links)) {
            if (link == live.main)
                continue;
            if (kept < keep)
                ++kept;
            else
                link->cancel();
        }
        debugLog(QStringLiteral("receiver settled on %1 connections").arg(live.tuning.target));
        break;
    }
    case ConnectionTuner::Step::raised:
        break;
    }
    openMore(id);
}
