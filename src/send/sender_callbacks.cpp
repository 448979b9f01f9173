// The user's callback list: dial-back requests and notices from other
// computers, taken as they arrive and handed to their owners.

#include "net/key_table.h"
#include "platform/main_thread.h"
#include "platform/wire_json.h"
#include "sender.h"
#include "service/account.h"
#include "service/callback_request.h"
#include "service/callbacks.h"
#include "service/cloud_listener.h"

#include <QSet>

namespace {

// A null account counts as not verified, so callers can pass app_.account() straight in, even in a
// set-up without accounts.
bool verified(Account* account)
{
    return account && account->stage() == Account::Stage::verified;
}

} // namespace

// The earlier stream and timer go before the account is looked at. A repeated call therefore
// leaves one of each at most, and a call without a verified account leaves neither.
void Sender::listenForCallbacks()
{
    Q_ASSERT(onMainThread());
    callbackStream_.reset();
    delete callbackPoll_;
    callbackPoll_ = nullptr;

    if (!verified(app_.account()))
        return;

    callbackPoll_ = new QTimer(this);
    connect(callbackPoll_, &QTimer::timeout, this, &Sender::checkCallbacks);
    if (Callbacks::testDir()) {
        // The test set-up has no event stream: the folder is polled every second.
        callbackPoll_->setTimerType(Qt::PreciseTimer);
        callbackPoll_->start(1000);
        return;
    }

    QPointer<Sender> self(this);
    // The stream gets three callables: the path to follow, a token for it, and what to do on an
    // event. Each goes through the QPointer, because it may be called when the engine is already
    // gone.
    callbackStream_ = Cloud::listen(
        [self]() -> std::optional<QString> {
            Account* account = self ? self->app_.account() : nullptr;
            if (!account || account->uid().isEmpty())
                return std::nullopt;
            return QStringLiteral("callbacks/") + account->uid();
        },
        [self]() -> QCoro::Task<std::optional<QString>> {
            QPointer<Account> account = self ? self->app_.account() : nullptr;
            if (!account)
                co_return std::nullopt;
            try {
                QCoro::Task<QString> asking = account->token();
                QString token = co_await std::move(asking);
                co_return token;
            } catch (const std::exception&) {
                // A token that can't be had is reported as none; the exception must not travel
                // into the stream's own code.
                co_return std::nullopt;
            }
        },
        [self] {
            if (self)
                self->checkCallbacks();
        });
    // A backstop for a stream that lost its connection without noticing.
    callbackPoll_->setTimerType(Qt::CoarseTimer);
    callbackPoll_->start(120'000);
}

// Runs from the stream's events and from the timer alike. The account is tested again because it
// may have changed since listening began. The ids are gathered here on the engine, and the taking
// then runs on its own without being awaited.
void Sender::checkCallbacks()
{
    Account* account = app_.account();
    if (!verified(account))
        return;
    QSet<QUuid> mine;
    for (const auto& t : transfers_) {
        // Cancelled transfers stay out, so requests for them are not claimed. Finished ones stay
        // in and can still be dialled back.
        if (t.state != OutgoingTransfer::State::cancelled)
            mine.insert(t.id);
    }
    for (const QUuid& id : app_.hostedShareIDs())
        mine.insert(id);
    for (const QUuid& id : app_.receivingLinkIDs())
        mine.insert(id);
    takeCallbacks(this, account, account->uid(), std::move(mine));
}

// Static, with guarded pointers and arguments by value, because the engine or the account may be
// destroyed while the coroutine is suspended. After each wait `self` must be tested before it is
// used.
QCoro::Task<> Sender::takeCallbacks(QPointer<Sender> self, QPointer<Account> account, QString uid, QSet<QUuid> mine)
{
    QString token;
    try {
        if (!account)
            co_return;
        QCoro::Task<QString> asking = account->token();
        token = co_await std::move(asking);
    } catch (const std::exception&) {
        // Nothing has been taken from the list at this point, so giving up here loses no request.
        co_return;
    }
    if (!self)
        co_return;
    // Arguments are made outside the co_await expression: g++ 12 destroys
    // temporaries inside one twice.
    std::function<bool(const QUuid&)> isMine = [mine](const QUuid& id) { return mine.contains(id); };
    QCoro::Task<std::vector<CallbackRequest>> taking = Callbacks::take(uid, token, std::move(isMine));
    const std::vector<CallbackRequest> taken = co_await std::move(taking);
    for (const CallbackRequest& request : taken) {
        // Tested before each request, since handling the one before may have run code that ended
        // the engine.
        if (!self)
            co_return;
        self->dispatchCallback(request);
    }
}

// The first host doubles as a marker: a known one makes the request a notice for its owner.
// Otherwise the key tables decide who answers, folder sync before receiving links, and what
// neither claims is left to dialBack.
void Sender::dispatchCallback(const CallbackRequest& request)
{
    const QString marker = request.hosts.isEmpty() ? QString() : request.hosts.first();
    if (marker == QLatin1String("@done"))
        return app_.cloudDelivered(request);
    if (marker == QLatin1String("@slots"))
        return app_.slotRequest(request);
    if (marker == QLatin1String("@hosted"))
        return app_.hostedArrived(request);
    if (marker == QLatin1String("@slotsFor"))
        return app_.gotSlots(request);
    if (const auto id = wirejson::toUuid(request.share)) {
        if (KeyTable* sync = app_.syncKeys(); sync && sync->contains(*id))
            return app_.syncDialBack(request);
        if (KeyTable* links = app_.receivingLinkKeys(); links && links->contains(*id))
            return app_.receivingLinkDialBack(request);
    }
    dialBack(request);
}

// The spacing is asked last, so a request with an unreadable id or without a key does not use up
// the transfer's turn. Of two good requests for one transfer 3 s apart, the second is dropped.
void Sender::dialBack(const CallbackRequest& request)
{
    Q_ASSERT(onMainThread());
    const auto id = wirejson::toUuid(request.share);
    if (!id)
        return;
    const std::optional<WireCrypto> crypto = keys_->crypto(*id);
    if (!crypto)
        return;
    if (!dialBacks_.admit(*id))
        return;
    // Anyone who can write the list names the hosts: a few single computers.
    std::vector<Dialer::Candidate> candidates = DialBacks::candidates(request.hosts, request.port);
    // The ping is not a bulk one and names no receiver, so it binds the connection to no session.
    // The link that wins goes through adopt like an incoming one and waits for the receiver's
    // hello.
    if (!candidates.empty())
        DialBacks::answer(this, std::move(candidates), *crypto,
            WireMessage(WireKind::ping, PingHeader { false, std::nullopt }),
            [this](std::shared_ptr<PeerLink> link) { adopt(link); });
}
