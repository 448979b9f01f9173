/*
 * Paces dial-back requests, turns the hosts they name into candidates and races those, passing on
 * the winning link only if its owner outlived the race.
 */
#include "dial_backs.h"

#include "net/dial_candidates.h"
#include "net/network_info.h"
#include "platform/main_thread.h"

#include <QPointer>

namespace DialBacks {

bool Spacing::admit(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const platform::Instant now = platform::Clock::monotonic();
    // With seconds_ at 30, an id admitted at 100 is refused at 120, which leaves 100 stored, so it
    // passes again at 130.
    if (const auto last = last_.constFind(id); last != last_.constEnd() && now.since(*last) < seconds_)
        return false;
    last_.insert(id, now);
    return true;
}

std::vector<Dialer::Candidate> candidates(const QStringList& hosts, quint16 port)
{
    DialCandidates out;
    for (const QString& host : hosts) {
        if (host != QLatin1String("127.0.0.1"))
            out.add(host, port, NetworkInfo::isPrivate(host) ? 2.0 : 6.0);
    }
    return out.take();
}

QCoro::Task<> answer(QObject* owner, std::vector<Dialer::Candidate> candidates, WireCrypto crypto, WireMessage first,
    std::function<void(std::shared_ptr<PeerLink>)> take)
{
    // Made before the first suspension: the owner may be destroyed during the race, and the raw
    // pointer would not show it.
    const QPointer<QObject> alive(owner);
    QCoro::Task<std::optional<Dialer::Result>> racing
        = Dialer::race(std::move(candidates), std::move(crypto), std::move(first), true);
    const std::optional<Dialer::Result> winner = co_await std::move(racing);
    if (!winner)
        co_return;
    if (!alive) {
        winner->link->cancel();
        co_return;
    }
    take(winner->link);
}

} // namespace DialBacks
