// Reaching the sender: dialling its published addresses, attaching links,
// waiting and tearing down.
#include "files/piece_writer.h"
#include "model/link_payload.h"
#include "model/prefs.h"
#include "net/dial_candidates.h"
#include "net/dialer.h"
#include "net/network_info.h"
#include "net/peer_link.h"
#include "net/port_mapper.h"
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "receive/receiver_support.h"
#include "receiver.h"
#include "service/account.h"
#include "service/callback_registry.h"
#include "service/callbacks.h"
#include "service/link_lookup.h"
#include "service/links.h"

#include <cmath>
#include <cstdlib>

using namespace receiversupport;

namespace {

// Derives the link cipher from a code: payload.s is decoded to the secret, the key is computed
// from it, and payload.t goes in beside the key. An empty result means the secret did not decode,
// and connect() and openMore() then give up without a message.
std::optional<WireCrypto> cryptoOf(const LinkPayload& payload)
{
    const auto secret = WireCrypto::decodeSecret(payload.s);
    if (!secret)
        return std::nullopt;
    return WireCrypto(payload.t, WireCrypto::key(*secret));
}

// Decides whether connect() goes to the cloud copy instead of dialling. A recorded cloud failure
// rules it out until waitForSender() clears the flag.
bool usableCloud(const IncomingTransfer& t, const LinkPayload& payload)
{
    if (t.cloudFailed.value_or(false) || !payload.o)
        return false;
    // The limit itself still counts as usable: with x at 1000, a clock of 1000 passes and one of
    // 1001 does not.
    if (platform::Clock::now().secondsSince1970() > payload.o->x)
        return false;
    return payload.o->provider().has_value();
}

} // namespace

const LinkKeys& Receiver::linkKeys() const
{
    return app_.callbackRegistry();
}

// Looks at the transfer records, not at the sessions, so a paused or finished transfer counts as
// held too.
bool Receiver::holdsLink(const QUuid& transferID) const
{
    return std::any_of(
        transfers_.begin(), transfers_.end(), [&](const IncomingTransfer& t) { return t.id == transferID; });
}

void Receiver::adoptLink(std::shared_ptr<PeerLink> link)
{
    adoptCallback(link);
}

// Creates the session on first use. Calling this for an id that was torn down therefore brings an
// empty session back; code that asks whether a session still exists reads live_ or liveHandle()
// instead. The reference is backed by the shared pointer in live_, which teardown() takes out, so
// don't keep it across a teardown.
IncomingSession& Receiver::liveFor(const QUuid& id)
{
    auto it = live_.find(id);
    if (it == live_.end())
        it = live_.insert(id, std::make_shared<IncomingSession>());
    return *it.value();
}

// Null when there is no session. Work that finishes later keeps this handle, so the session
// outlives a teardown and can be compared with the one live_ holds by then.
std::shared_ptr<IncomingSession> Receiver::liveHandle(const QUuid& id) const
{
    return live_.value(id);
}

// Starts one attempt to reach the sender, for the first try and for the retry timer alike. A
// missing record, an unreadable code or a bad secret ends it quietly, with no retry set here.
void Receiver::connect(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const IncomingTransfer* t = find(id);
    if (!t)
        return;
    const auto payload = LinkPayload::fromCode(t->code);
    if (!payload)
        return;
    const auto crypto = cryptoOf(*payload);
    if (!crypto)
        return;
    if (usableCloud(*t, *payload)) {
        cloudConnect(id, *payload->o, *crypto);
        return;
    }
    IncomingSession& live = liveFor(id);
    // One dial at a time per session: connectTask() clears the flag when the attempt is over, and
    // a main link means there is nothing to dial for.
    if (live.dialing || live.main)
        return;
    live.dialing = true;
    // This attempt takes the place of the pending retry. If it fails, waitForSender() sets a new
    // timer.
    live.retryTask.reset();
    // A waiting transfer stays shown as waiting during its retries instead of flipping to
    // connecting and back at each one.
    if (t->state != IncomingTransfer::State::waitingForSender)
        edit(id, [](IncomingTransfer& r) { r.state = IncomingTransfer::State::connecting; });
    // The arguments are copies or shared handles because the coroutine runs on after connect() has
    // returned and its locals are gone.
    connectTask(id, liveHandle(id), *find(id), *payload, std::make_shared<WireCrypto>(*crypto),
        std::make_shared<WireMessage>(hello()));
}

// One attempt, in order: perhaps reread the link record, perhaps ask for a callback, race the
// addresses, then attach the winner or go back to waiting. The receiver may be destroyed during
// either co_await, so self is tested straight after both.
QCoro::Task<> Receiver::connectTask(QUuid id, std::shared_ptr<IncomingSession> live, IncomingTransfer copy,
    LinkPayload payload, std::shared_ptr<WireCrypto> crypto, std::shared_ptr<WireMessage> hello)
{
    QPointer<Receiver> self(this);
    // Every second failed wait, the link record is read again: the sender may
    // have moved, or withdrawn the transfer.
    if (copy.linkID && live->attempts > 0 && live->attempts % 2 == 0) {
        // With attempts at 0, 1 or 3 the stored code is dialled as it is; at 2 or 4 the record is
        // read first.
        const Links::Lookup lookup = co_await Links::lookup(*copy.linkID);
        if (!self)
            co_return;
        if (lookup.kind == Links::Lookup::Kind::found && lookup.payload && *lookup.payload != payload) {
            // Only a record of this very transfer may replace its code.
            if (lookup.payload->t == id && !lookup.payload->k && find(id)) {
                // The new code is saved in the record, where the reread further down picks it up
                // for this same attempt and later ones find it too.
                const QString code = lookup.payload->code();
                edit(id, [&](IncomingTransfer& r) { r.code = code; });
            } else {
                debugLog(QStringLiteral("receiver: link record names another transfer; kept the code"));
            }
        } else if (lookup.kind == Links::Lookup::Kind::expired) {
            // An expired record ends the attempt without setting another retry. A transfer that is
            // already done keeps its state and note.
            live->dialing = false;
            const IncomingTransfer* t = find(id);
            if (t && t->state != IncomingTransfer::State::done) {
                edit(id, [](IncomingTransfer& r) {
                    r.state = IncomingTransfer::State::stopped;
                    r.note = QStringLiteral("Expired: deleted by the sender.");
                    r.warn = true;
                });
                teardown(id);
                touched();
            }
            co_return;
        }
    }
    // The stored code wins over the payload this coroutine was started with, since it may have
    // been replaced during the lookup.
    if (const IncomingTransfer* t = find(id)) {
        if (auto current = LinkPayload::fromCode(t->code))
            payload = *current;
    }
    // The first attempt only dials. From the first retry on, the sender is also asked to dial us
    // while our own race runs.
    if (live->attempts > 0)
        postCallback(id, payload);
    // A link may have become the main one while the lookup was awaited, which leaves nothing to
    // dial.
    if (live->main) {
        live->dialing = false;
        co_return;
    }
    auto winner = co_await Dialer::race(candidates(copy, payload), *crypto, *hello, true);
    if (!self) {
        // With the receiver gone nobody would take the winning link over, so it is closed here.
        if (winner)
            winner->link->cancel();
        co_return;
    }
    live->dialing = false;
    // The handles are compared, not just the id: a pause followed by a resume puts a new session
    // under the same id, and this dial belongs to the old one.
    if (live_.value(id) != live || !find(id)) {
        // Torn down (paused, stopped, deleted) while dialling.
        if (winner)
            winner->link->cancel();
        co_return;
    }
    if (winner) {
        // Another link may have become main during the race. The winner then joins as an extra
        // link, and a lost race needs no wait.
        if (live->main)
            attachBulk(id, winner->link);
        else
            attachMain(id, winner->link, winner->host, winner->port);
        // Ends the run of failures, so the next lost connection starts again at attempt 1 with a
        // fresh waiting time.
        live->attempts = 0;
        live->waitingSince.reset();
    } else if (!live->main) {
        waitForSender(id);
    }
}

// Introduces this computer to the sender. It is built anew for each connect(), so a changed
// display name shows at the next dial; the email goes along only while the account is verified.
WireMessage Receiver::hello()
{
    HelloHeader header;
    header.receiverID = Prefs::installID();
    header.name = app_.displayName();
    if (Account* account = app_.account(); account && account->stage() == Account::Stage::verified)
        header.email = account->email();
    if (header.name.isEmpty())
        header.name = QStringLiteral("Someone");
    header.version = 1;
    return WireMessage(WireKind::hello, header);
}

// Orders the code's hosts for the race: the host that worked last, then private ones, then public
// ones, and loopback at the end. A code that lists a public host before a private one is thus
// still tried with the private one first.
std::vector<Dialer::Candidate> Receiver::candidates(const IncomingTransfer& transfer, const LinkPayload& payload)
{
    const QStringList local = NetworkInfo::localIPv4Addresses();
    // The sender's install id being ours also says so: a computer with no
    // address but loopback (offline) still reaches itself.
    bool sameMachine = payload.d && *payload.d == Prefs::installID();
    // A host on the code that is also one of our local addresses marks the sender as running on
    // this computer.
    for (const QString& h : payload.h)
        sameMachine = sameMachine || local.contains(h);
    std::optional<QString> ourPublic;
    if (PortMapper* mapper = app_.portMapper())
        ourPublic = mapper->publicAddress();
    const QString loopback = QStringLiteral("127.0.0.1");
    // Our own public address on the code points back at the router in front of us, so it is left
    // out unless the sender is this very computer.
    const auto isOurPublic = [&](const QString& h) { return ourPublic && !sameMachine && h == *ourPublic; };

    // The code is the sender's word, and every address on it is dialled at
    // once: a few plain addresses of one computer, best first.
    DialCandidates out;
    // Nearby hosts get 1.5, the others 6.0. A colon marks an IPv6 address, which keeps payload.p;
    // other public hosts use payload.q when it is set. With p 5000 and q 6000, a private host is
    // dialled on 5000 and a public IPv4 one on 6000.
    const auto add = [&](const QString& host) {
        if (NetworkInfo::isPrivate(host) || host == loopback)
            out.add(host, payload.p, 1.5);
        else if (host.contains(u':'))
            out.add(host, payload.p, 6.0);
        else
            out.add(host, payload.q.value_or(payload.p), 6.0);
    };
    // The remembered host counts only while the current code still lists it, as a refreshed code
    // may have dropped it.
    if (transfer.lastHost && payload.h.contains(*transfer.lastHost)) {
        const QString& h = *transfer.lastHost;
        if (!(h == loopback && !sameMachine) && !isOurPublic(h))
            add(h);
    }
    for (const QString& h : payload.h) {
        if (NetworkInfo::isPrivate(h))
            add(h);
    }
    for (const QString& h : payload.h) {
        if (!NetworkInfo::isPrivate(h) && h != loopback && !isOurPublic(h))
            add(h);
    }
    // From another computer, loopback would reach whatever listens on our own machine, not the
    // sender.
    if (payload.h.contains(loopback) && sameMachine)
        add(loopback);
    return out.take();
}

void Receiver::attachMain(const QUuid& id, const LinkPtr& link, const QString& host, quint16 port)
{
    liveFor(id).attachMain(link, host, port);
    edit(id, [&](IncomingTransfer& r) {
        using S = IncomingTransfer::State;
        // Remembered so that candidates() puts this host first next time.
        r.lastHost = host;
        // A warning such as “Paused by…” outlives the reconnect; applyManifest() lifts it.
        if (!r.warn.value_or(false))
            r.note.reset();
        // The two states before a connection move on, to queued once the user has accepted and to
        // needsAccept otherwise. Other states stay as they are.
        if (r.state == S::waitingForSender || r.state == S::connecting)
            r.state = r.accepted ? S::queued : S::needsAccept;
    });
    handlers(id, link);
    touched();
}

// The link joins the session before its handlers are set, because handle() and closed() ignore a
// link the session doesn't list.
void Receiver::attachBulk(const QUuid& id, const LinkPtr& link)
{
    liveFor(id).links.push_back(link);
    handlers(id, link);
    schedule(id);
}

// The timer owns the links, which keeps them alive until they are cancelled even though their
// session is already gone.
void Receiver::closeLater(std::vector<LinkPtr> links, double seconds)
{
    if (links.empty())
        return;
    ClockTimer::after(this, seconds, [links = std::move(links)] {
        for (const auto& link : links)
            link->cancel();
    });
}

// Ends a session but keeps the transfer's record. The session leaves live_ first, which is how
// late messages and unfinished dials notice that they no longer count. A second call finds no
// session and stops early.
void Receiver::teardown(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    writers_->remove(id);
    const auto live = live_.take(id);
    if (!live)
        return;
    live->end();
    // The messages just sent (stopped, progress) leave before the links close.
    closeLater(live->links, 1.0);
    app_.callbackRegistry().forget(id);
    setReadout(id, std::nullopt);
}

// The retry loop: note the wait, ask the sender to call back, and set a timer for connect(), which
// returns here when its dial fails. A transfer that is done, stopped, failed or paused drops out
// at the top.
void Receiver::waitForSender(const QUuid& id)
{
    using S = IncomingTransfer::State;
    const IncomingTransfer* t = find(id);
    if (!t || isOneOf(t->state, { S::done, S::stopped, S::failed, S::paused }))
        return;
    if (t->cloudFailed.value_or(false)) {
        // A while after its cloud copy failed, the wait tries the copy again.
        const auto payload = LinkPayload::fromCode(t->code);
        // With no failure time on hand the copy counts as failed long ago and is tried at once.
        // With the default of 120, a failure 119 seconds back still waits and one 121 seconds back
        // does not.
        const platform::Instant failedAt = cloudFailedAt_.value(id, distantPast());
        if (payload && payload->o && payload->o->x >= platform::Clock::now().secondsSince1970()
            && payload->o->provider() && platform::Clock::monotonic().since(failedAt) > cloudRetrySeconds()) {
            // Must come before connect(): usableCloud() refuses while the flag is set, and the
            // attempt would dial the sender again.
            edit(id, [](IncomingTransfer& r) { r.cloudFailed.reset(); });
            debugLog(QStringLiteral("receiver: sender unreachable, trying the cloud copy again"));
            connect(id);
            return;
        }
    }
    IncomingSession& live = liveFor(id);
    edit(id, [](IncomingTransfer& r) {
        r.state = S::waitingForSender;
        if (!r.warn.value_or(false))
            r.note.reset();
    });
    live.attempts += 1;
    if (const auto payload = LinkPayload::fromCode(find(id)->code)) {
        const CallbackOutcome outcome = postCallback(id, *payload);
        const IncomingTransfer* r = find(id);
        if (!r->warn.value_or(false)) {
            const QString note = waitingNote(outcome, r->fromName);
            edit(id, [&](IncomingTransfer& x) { x.note = note; });
        }
        debugLog(
            QStringLiteral("waiting (%1): %2").arg(callbackOutcomeName(outcome), find(id)->note.value_or(QString())));
    }
    touched();
    live.retryTask.reset();
    // Set at the first wait and kept through the retries, so the delay can depend on the whole
    // time waited as well as on the number of attempts.
    if (!live.waitingSince)
        live.waitingSince = platform::Clock::monotonic();
    const double delay = Dialer::retryDelay(live.attempts, platform::Clock::monotonic().since(*live.waitingSince));
    // The timer carries just the id; connect() looks the transfer up again and does nothing if it
    // was deleted meanwhile.
    live.retryTask.reset(new ClockTimer(delay, [this, id] { connect(id); }));
}

// The whole text must be a finite number: “90” gives 90, while “90s”, “inf” and an empty value
// fall back to 120.
double Receiver::cloudRetrySeconds()
{
    const QByteArray value = platform::Config::current()->cloudRetrySeconds.value_or(QString()).toLocal8Bit();
    char* end = nullptr;
    const double parsed = std::strtod(value.constData(), &end);
    if (!value.isEmpty() && end == value.constData() + value.size() && std::isfinite(parsed))
        return parsed;
    return 120.0;
}

// Tops up the connections of a receiving transfer, either by asking the sender to dial back or by
// dialling the known host again. Sessions fed from the cloud copy are left alone.
void Receiver::openMore(const QUuid& id)
{
    const IncomingTransfer* t = find(id);
    if (!t || t->state != IncomingTransfer::State::receiving)
        return;
    const auto payload = LinkPayload::fromCode(t->code);
    if (!payload)
        return;
    const auto crypto = cryptoOf(*payload);
    if (!crypto)
        return;
    IncomingSession& live = liveFor(id);
    if (live.cloud)
        return;
    const int missing = live.missingLinks();
    if (missing <= 0)
        return;

    if (live.dialsBack()) {
        // The sender dials the extra connections, the way it reached us.
        PortMapper* mapper = app_.portMapper();
        // The port the sender can reach is the router's mapped one if there is one, else our own.
        const quint16 port = mapper && mapper->publicPort() ? *mapper->publicPort() : Prefs::port();
        live.askDialBack(missing, NetworkInfo::linkHosts(mapper ? mapper->publicAddress() : std::nullopt), port);
        // Connections dialled in answer count in `links` as they arrive; the
        // raised count keeps the next top-up from asking again meanwhile.
        std::weak_ptr<IncomingSession> asked = liveHandle(id);
        ClockTimer::after(this, 10.0, [asked] {
            if (const auto l = asked.lock())
                l->opening = 0;
        });
        return;
    }

    if (!live.host)
        return;
    for (int i = 0; i < missing; ++i) {
        // Raised per dial and lowered in openExtra() when that dial ends, so connections still
        // being made are on the count.
        live.opening += 1;
        openExtra(id, liveHandle(id), *live.host, *crypto);
    }
}

void Receiver::openExtra(
    const QUuid& id, std::shared_ptr<IncomingSession> live, const QString& host, const WireCrypto& crypto)
{
    // The first requests wait behind openMore: the attempt begins from the
    // event loop, once the caller has sent them.
    Dialer::extra(
        this,
        [host, live] {
            // The port is read when the dial begins, not when openExtra() is called.
            return Dialer::Candidate { host, live->port, 5.0 };
        },
        crypto, WireMessage(WireKind::ping, PingHeader { true, Prefs::installID() }),
        [this, id, live](const std::shared_ptr<PeerLink>& link) {
            // Lowered first, for failed dials as well; otherwise a failure would hold its place
            // for good.
            live->opening -= 1;
            if (!link)
                return false;
            const IncomingTransfer* t = find(id);
            // A record torn down meanwhile, or a transfer no longer
            // receiving, never takes the late connection.
            if (live_.value(id) != live || !t || t->state != IncomingTransfer::State::receiving)
                return false;
            attachBulk(id, link);
            return true;
        });
}

QString Receiver::callbackOutcomeName(CallbackOutcome outcome)
{
    switch (outcome) {
    case CallbackOutcome::asked:
        return QStringLiteral("asked");
    case CallbackOutcome::notSignedIn:
        return QStringLiteral("notSignedIn");
    case CallbackOutcome::senderNotSignedIn:
        return QStringLiteral("senderNotSignedIn");
    case CallbackOutcome::unreachableHere:
        return QStringLiteral("unreachableHere");
    }
    return {};
}

// The first check that fails names the outcome, which waitForSender() turns into the note the user
// sees.
Receiver::CallbackOutcome Receiver::postCallback(const QUuid& id, const LinkPayload& payload)
{
    Account* account = app_.account();
    if (!account || account->stage() != Account::Stage::verified)
        return CallbackOutcome::notSignedIn;
    if (!payload.u)
        return CallbackOutcome::senderNotSignedIn;
    const auto crypto = cryptoOf(payload);
    if (!crypto)
        return CallbackOutcome::senderNotSignedIn;
    PortMapper* mapper = app_.portMapper();
    if (mapper && !mapper->mightBeReachable())
        return CallbackOutcome::unreachableHere;
    IncomingSession& live = liveFor(id);
    const platform::Instant now = platform::Clock::monotonic();
    // connectTask() and waitForSender() can both ask within one retry, so posts are spaced out:
    // after one at second 100, calls at 105 and 120 send nothing and one at 121 posts again. The
    // outcome is “asked” either way.
    if (now.since(live.lastCallback) > 20) {
        live.lastCallback = now;
        // Registered before the post goes out, since the sender may dial in as soon as it reads
        // the request.
        app_.callbackRegistry().expect(*crypto);
        CallbackRequest request;
        request.share = wirejson::uuidText(id);
        QStringList hosts = NetworkInfo::linkHosts(mapper ? mapper->publicAddress() : std::nullopt);
        // Loopback would mean the sender's own computer once it is read there.
        hosts.removeAll(QStringLiteral("127.0.0.1"));
        std::reverse(hosts.begin(), hosts.end());
        request.hosts = hosts;
        request.port = mapper && mapper->publicPort() ? *mapper->publicPort() : Prefs::port();
        request.at = platform::Clock::now().secondsSince1970();
        postCallbackTask(request, *payload.u);
    }
    return CallbackOutcome::asked;
}

// Runs on its own, with nobody waiting for the result. The time of the post is already noted, so
// after a failure the next one still waits out the 20 seconds.
QCoro::Task<> Receiver::postCallbackTask(CallbackRequest request, QString to)
{
    QPointer<Receiver> self(this);
    Account* account = app_.account();
    if (!account)
        co_return;
    QString token;
    try {
        token = co_await account->token();
    } catch (const std::exception&) {
        co_return; // no token, no post; the next wait asks again
    }
    if (!self)
        co_return;
    co_await Callbacks::post(request, to, token);
}
