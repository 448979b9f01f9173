// The engine's heartbeat: silent and stalled connections, requests that took
// too long, topping up and tuning the number of connections, progress
// reports and saving.
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "receive/piece_scheduler.h"
#include "receive/receiver_support.h"
#include "receiver.h"

using namespace receiversupport;

namespace {

// The log line in tick spells this limit out as 60 s, so the two have to change together.
constexpr double stalledSeconds = 60;
constexpr double topUpSpacing = 4;
constexpr double progressSpacing = 2;
constexpr double saveSpacing = 3;

} // namespace

// Visits each live session in turn: dead links first, then unfinished files, then the stall check,
// and only after those the upkeep of connections. A step that makes the rest pointless for a
// transfer ends its turn with continue, and saving comes once, after the loop.
void Receiver::tick()
{
    Q_ASSERT(onMainThread());
    using S = IncomingTransfer::State;
    const platform::Instant now = platform::Clock::monotonic();
    // Works on a copy of the ids, because teardown and connect are called inside the loop; each id
    // is looked up again and passed over when its session or record is gone.
    const QList<QUuid> ids = live_.keys();
    for (const QUuid& id : ids) {
        const auto live = live_.value(id);
        const IncomingTransfer* t = find(id);
        if (!live || !t)
            continue;

        // Comes before the state check, so silent links are cancelled in whatever state the
        // transfer is.
        live->cancelSilent(now);
        if (t->state != S::receiving)
            continue;

        if (const std::set<qint64> files = live->unfinishedDue(now); !files.empty()) {
            debugLog(QStringLiteral("receiver: trying to finish %1 files again").arg(files.size()));
            for (const qint64 file : files) {
                // A file already listed in finishing_ is left alone, so the heartbeat does not
                // start a second finish beside the first.
                if (!finishing_[id].count(file))
                    completeFile(id, *live, file);
            }
        }

        const platform::Instant latest = live->lastTraffic(now);

        // Silence counts as a stall only while pieces are requested; with nothing asked for, a
        // quiet link is normal.
        if (!live->requested.empty() && now.since(latest) > stalledSeconds) {
            debugLog(QStringLiteral("receiver: nothing for 60 s, reconnecting"));
            teardown(id);
            edit(id, [](IncomingTransfer& r) {
                r.state = S::connecting;
                r.note = QStringLiteral("Reconnecting to the sender…");
            });
            connect(id);
            touched();
            // The steps below would still work on the session that was just torn down.
            continue;
        }

        // A cloud transfer needs only new work handed out; the peer steps below, from repeated
        // requests to tuning and progress reports, do not apply.
        if (live->cloud) {
            schedule(id);
            continue;
        }

        live->askAgainOverdue(*t, now);

        if (platform::Config::current()->testDrop) {
            if (const LinkPtr victim = live->anyExtra()) {
                debugLog(QStringLiteral("test: dropping a connection (%1 open)").arg(live->links.size()));
                victim->cancel();
            }
        }

        // Connections still being opened count too, or each beat would ask for the same missing
        // ones again. With a target of 8, 5 open and 2 opening make 7, so a top-up follows once
        // more than 4 s have passed since the last.
        if (int(live->links.size()) + live->opening < live->tuning.target
            && now.since(live->lastTopUp) > topUpSpacing) {
            live->lastTopUp = now;
            debugLog(QStringLiteral("receiver topping up: %1 of %2 connections")
                         .arg(live->links.size())
                         .arg(live->tuning.target));
            openMore(id);
        }

        tune(id, *live, now);

        if (now.since(live->lastProgress) > progressSpacing) {
            if (const IncomingTransfer* current = find(id))
                live->sendProgress(*current);
        }
        schedule(id);
    }
    if (dirty_ && now.since(lastSave_) > saveSpacing) {
        // Cleared before the save starts, so a change that sets it afterwards leads to another
        // save.
        dirty_ = false;
        lastSave_ = now;
        app_.saveInBackground({});
    }
}

void Receiver::tune(const QUuid& id, IncomingSession& live, platform::Instant now)
{
    const ConnectionTuner::Outcome outcome = live.tuning.step(live.meter.rate(), now);
    switch (outcome.step) {
    case ConnectionTuner::Step::none:
        return;
    case ConnectionTuner::Step::searchAgain:
        debugLog(
            QStringLiteral("receiver tuning again (%1) at %2 connections").arg(outcome.reason).arg(live.tuning.target));
        return;
    // With a target of 6, five links stay beside the main one; a target of 0 would give −1, which
    // max lifts to 0.
    case ConnectionTuner::Step::settled: {
        // The main connection stays; of the others the first target − 1 do.
        live.keepLinks(std::max(live.tuning.target - 1, 0));
        debugLog(QStringLiteral("receiver settled on %1 connections").arg(live.tuning.target));
        break;
    }
    case ConnectionTuner::Step::raised:
        break;
    }
    openMore(id);
}
