// Start-up, the heartbeat, and the ends of sessions and transfers.

#include "net/key_table.h"
#include "platform/clock_timer.h"
#include "platform/main_thread.h"
#include "sender.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

// A link that has received nothing for longer is taken for dead; the peer's
// keep-alive pings arrive every 5 s.
constexpr double silentLinkSeconds = 25.0;
// How long a session without connections keeps its place in line.
constexpr double lostSessionSeconds = 60.0;

// Cancels the links after a delay, giving queued messages time to leave.
// The links outlive the engine for that while.
void cancelLater(std::vector<Sender::LinkPtr> links, double seconds)
{
    if (links.empty())
        return;
    // The timer is tied to the application object and the lambda holds the shared pointers, so the
    // links stay alive until they are cancelled here.
    ClockTimer::after(QCoreApplication::instance(), seconds, [links = std::move(links)] {
        for (const auto& link : links)
            link->cancel();
    });
}

} // namespace

// Keys are registered for finished transfers too, so their receivers can still connect. No session
// survives a restart, so a transfer saved as sending or queued has nobody behind it and goes back
// to waiting.
void Sender::start()
{
    Q_ASSERT(onMainThread());
    for (const auto& t : transfers_) {
        if (t.state != OutgoingTransfer::State::cancelled)
            registerKey(t);
    }
    bool edited = false;
    for (auto& t : transfers_) {
        if (t.state == OutgoingTransfer::State::sending || t.state == OutgoingTransfer::State::queued) {
            t.state = OutgoingTransfer::State::waiting;
            edited = true;
        }
    }
    if (edited)
        emit changed();

    // A second call registers and resets again but must not add a second timer.
    if (!heartbeat_) {
        heartbeat_ = new QTimer(this);
        heartbeat_->setInterval(5000);
        heartbeat_->setTimerType(Qt::CoarseTimer);
        // The timer is the engine's child: it cannot outlive it.
        connect(heartbeat_, &QTimer::timeout, this, &Sender::tick);
        heartbeat_->start();
    }
}

// Links are judged first and sessions swept afterwards. Times come from the monotonic clock, so
// setting the computer's clock neither cuts a link nor drops a session.
void Sender::tick()
{
    Q_ASSERT(onMainThread());
    const platform::Instant now = platform::Clock::monotonic();
    for (const auto& [key, session] : sessions_) {
        for (const auto& link : session.links) {
            // With a peer ping due every 5 s, this is about five missed in a row: a link last
            // heard 20 s ago is pinged, one last heard 26 s ago is cut.
            if (now.since(link->lastReceived()) > silentLinkSeconds)
                link->cancel();
            else
                link->send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
        }
    }

    bool dropped = false;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Session& session = it->second;
        // A session goes only when it has no links, has a time of loss and that time is more than
        // 60 s back. Lost at second 100, it survives a tick at 160 and is dropped at 165.
        if (!session.links.empty() || !session.lostAt || now.since(*session.lostAt) <= lostSessionSeconds) {
            ++it;
            continue;
        }
        // The served place is freed with the session, or the key would point at nothing and block
        // the line.
        if (activeKey_ == it->first)
            setActiveKey(std::nullopt);
        if (OutgoingTransfer* t = findTransfer(session.transferID); t && t->state != OutgoingTransfer::State::done)
            t->state = OutgoingTransfer::State::waiting;
        it = sessions_.erase(it);
        dropped = true;
    }
    // Held back until the sweep is over, so observers and the queue see the list with all lost
    // sessions gone, and no iterator is live while they run.
    if (dropped) {
        emit changed();
        updateQueue();
        save();
    }
}

// Ends one session and moves the line on. The links get 2 s so that a message queued just before
// still leaves. The transfer's state is the caller's business, and an unknown key only recomputes
// the line.
void Sender::finish(const QString& key)
{
    if (const auto it = sessions_.find(key); it != sessions_.end()) {
        cancelLater(it->second.links, 2.0);
        sessions_.erase(it);
        emit changed();
    }
    if (activeKey_ == key) {
        setActiveKey(std::nullopt);
        setReadout(std::nullopt);
        // Without this the next receiver's first readout could be held back by the 5 s spacing of
        // the last one.
        readoutAt_.reset();
    }
    updateQueue();
}

void Sender::pause(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const OutgoingTransfer* t = findTransfer(id);
    if (!t || t->state == OutgoingTransfer::State::done || t->state == OutgoingTransfer::State::cancelled)
        return;
    // Set before any session ends, so a hello, start or request handled from here on is answered
    // with a stop.
    editTransfer(id, [](OutgoingTransfer& t) { t.paused = true; });
    const WireMessage stopped(WireKind::stopped, StoppedHeader { true, findTransfer(id)->fromName, true });
    // The keys are collected first because finish erases from the map and signals observers, which
    // would break a running iteration.
    std::vector<QString> keys;
    for (const auto& [key, session] : sessions_) {
        if (session.transferID == id)
            keys.push_back(key);
    }
    for (const QString& key : keys) {
        // An earlier finish may have told this receiver position 0 just now;
        // the stop follows on the same link.
        const auto it = sessions_.find(key);
        if (it == sessions_.end())
            continue;
        for (const auto& link : it->second.links)
            link->send(stopped);
        finish(key);
    }
    // Comes after the last finish, so it overrides any state given to the transfer while the line
    // was being recomputed.
    editTransfer(id, [](OutgoingTransfer& t) { t.state = OutgoingTransfer::State::waiting; });
    save();
}

// Clears the flag, which reads as not paused. Nothing is sent: the transfer stays waiting until a
// receiver says hello or asks to start again.
void Sender::resume(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    if (editTransfer(id, [](OutgoingTransfer& t) { t.paused.reset(); }))
        save();
}

// The state changes first, so messages arriving from now on get a stop. The cloud copy is handed
// over before it is marked deleted, and the snapshot taken afterwards carries that mark to
// unpublish.
void Sender::cancel(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    if (!findTransfer(id))
        return;
    editTransfer(id, [](OutgoingTransfer& t) { t.state = OutgoingTransfer::State::cancelled; });
    app_.forgetCloudCopy(*findTransfer(id));
    editTransfer(id, [](OutgoingTransfer& t) {
        if (t.cloud)
            t.cloud->deleted = true;
    });
    const OutgoingTransfer transfer = *findTransfer(id);

    // The paused value is left absent, where pause sends true; that is how the two stops differ.
    const WireMessage stopped(WireKind::stopped, StoppedHeader { true, transfer.fromName, std::nullopt });
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.transferID != id) {
            ++it;
            continue;
        }
        for (const auto& link : it->second.links)
            link->send(stopped);
        // Sessions are erased here and not through finish, so the line is recomputed once, after
        // all of them are gone.
        cancelLater(it->second.links, 1.0);
        it = sessions_.erase(it);
    }
    emit changed();
    // Without its key the transfer gets no more connections from the listener, and dialBack finds
    // nothing to dial with.
    keys_->remove(id);
    reader_->close(transfer.paths);
    // A session key begins with the transfer's id, so this tells whether the served session was
    // among those just erased.
    if (activeKey_ && activeKey_->startsWith(wirejson::uuidText(id)))
        setActiveKey(std::nullopt);
    updateQueue();
    app_.unpublish(transfer);
    save();
}

// An unfinished transfer is cancelled first, so its receivers are told and its key is withdrawn.
// It is then looked up afresh, and forgetCloudCopy gets a second call for it, which the
// implementation must bear.
void Sender::remove(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    if (const OutgoingTransfer* t = findTransfer(id);
        t && t->state != OutgoingTransfer::State::done && t->state != OutgoingTransfer::State::cancelled)
        cancel(id);
    if (const OutgoingTransfer* t = findTransfer(id))
        app_.forgetCloudCopy(*t);
    const auto before = transfers_.size();
    std::erase_if(transfers_, [&](const OutgoingTransfer& t) { return t.id == id; });
    if (transfers_.size() != before)
        emit changed();
    save();
}
