#include "dialer.h"

#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/on_main.h"
#include "platform/serial_queue.h"

#include <QPointer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

namespace Dialer {

namespace {

// A value handed once, from any thread, to a coroutine waiting on the main
// thread. Later deliveries are ignored.
template <typename T> class Handoff {
    struct Shared {
        std::mutex lock;
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };

public:
    void deliver(T value) const
    {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard guard(shared_->lock);
            if (shared_->value)
                return;
            shared_->value.emplace(std::move(value));
            waiter = std::exchange(shared_->waiter, {});
        }
        if (waiter)
            onMain([waiter] { waiter.resume(); });
    }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<Shared> shared;
            bool await_ready()
            {
                std::lock_guard guard(shared->lock);
                return shared->value.has_value();
            }
            bool await_suspend(std::coroutine_handle<> handle)
            {
                std::lock_guard guard(shared->lock);
                if (shared->value)
                    return false;
                shared->waiter = handle;
                return true;
            }
            T await_resume()
            {
                std::lock_guard guard(shared->lock);
                return std::move(*shared->value);
            }
        };
        return Awaiter { shared_ };
    }

private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The attempts' time-outs and the race's start delays. They run on the
// injectable clock, so tests step time instead of waiting.
platform::SerialQueue& timers()
{
    static platform::SerialQueue queue(QStringLiteral("kestrove.dialer"));
    return queue;
}

Handoff<bool> delay(double seconds)
{
    Handoff<bool> elapsed;
    timers().after(std::chrono::duration<double>(seconds), [elapsed] { elapsed.deliver(true); });
    return elapsed;
}

// Lets one attempt finish exactly once, whichever of success, closing and the
// two time-outs comes first.
struct Once {
    std::mutex lock;
    bool fired = false;

    bool fire()
    {
        std::lock_guard guard(lock);
        return !std::exchange(fired, true);
    }
};

// Counts the dial tasks still running, for tests that must not end while
// one is suspended (its frame would be left behind).
std::atomic<int> runningTasks { 0 };

struct Running {
    Running() { runningTasks.fetch_add(1); }
    ~Running() { runningTasks.fetch_sub(1); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

// Shared by the tasks of one race; orders their reports. Once the race is
// decided the candidates still running are stopped at once: their attempts
// fail and cancel their links, and those still waiting for their turn never
// dial. Left running, they would hold their coroutines, links and timers for
// up to the longest time-out plus 6 s, for nothing.
struct RaceState {
    std::mutex lock;
    size_t left = 0;
    bool done = false;
    std::vector<std::function<void()>> stops;

    // (win, allFailed); at most one report of a race returns either true.
    std::pair<bool, bool> report(bool producedLink)
    {
        std::vector<std::function<void()>> stopping;
        std::pair<bool, bool> out;
        {
            std::lock_guard guard(lock);
            --left;
            const bool win = producedLink && !done;
            if (win)
                done = true;
            const bool allFailed = left == 0 && !done;
            if (allFailed)
                done = true;
            if (win || allFailed)
                stopping.swap(stops);
            out = { win, allFailed };
        }
        for (const auto& stop : stopping)
            stop();
        return out;
    }

    bool decided()
    {
        std::lock_guard guard(lock);
        return done;
    }

    // Runs `stop` when the race is decided; at once when it already is.
    void whenDecided(std::function<void()> stop)
    {
        {
            std::lock_guard guard(lock);
            if (!done) {
                stops.push_back(std::move(stop));
                return;
            }
        }
        stop();
    }
};

QCoro::Task<std::shared_ptr<PeerLink>> attemptIn(QString host, quint16 port, WireCrypto crypto, WireMessage first,
    bool waitForReply, double timeout, std::shared_ptr<RaceState> race);

QCoro::Task<> runCandidate(size_t position, Candidate candidate, WireCrypto crypto, WireMessage first,
    bool waitForReply, std::shared_ptr<RaceState> state, Handoff<std::optional<Result>> outcome)
{
    const Running running;
    // Early candidates get a head start; a dead address delays the next one
    // by 150 ms at most.
    if (position >= 1) {
        const Handoff<bool> turn = delay(double(std::min<size_t>(position, 4)) * 0.150);
        state->whenDecided([turn] { turn.deliver(false); });
        if (!co_await turn || state->decided()) {
            state->report(false); // decided before this one's turn: nothing dialled
            co_return;
        }
    }
    QCoro::Task<std::shared_ptr<PeerLink>> attempting
        = attemptIn(candidate.host, candidate.port, crypto, std::move(first), waitForReply, candidate.timeout, state);
    auto link = co_await std::move(attempting);
    const auto [win, allFailed] = state->report(link != nullptr);
    if (win)
        outcome.deliver(Result { link, candidate.host, candidate.port });
    else if (link)
        link->cancel(); // succeeded after the race was decided
    if (allFailed)
        outcome.deliver(std::nullopt);
}

QCoro::Task<std::shared_ptr<PeerLink>> attemptIn(QString host, quint16 port, WireCrypto crypto, WireMessage first,
    bool waitForReply, double timeout, std::shared_ptr<RaceState> race)
{
    const Running running;
    // This frame holds the link until the result is known; the handlers and
    // timers hold it weakly, so a failed link left with them is still freed.
    auto link = std::make_shared<PeerLink>(host, port, crypto);
    const std::weak_ptr<PeerLink> weakLink = link;
    const auto once = std::make_shared<Once>();
    const Handoff<std::shared_ptr<PeerLink>> result;
    const QString where = host + QLatin1Char(':') + QString::number(port);

    const auto finish = [once, result, weakLink, where](bool ok) {
        if (!once->fire())
            return;
        debugLog(QStringLiteral("dial ") + where + (ok ? QStringLiteral(" worked") : QStringLiteral(" failed")));
        const auto strong = weakLink.lock();
        if (ok && strong) {
            result.deliver(strong);
            return;
        }
        if (strong)
            strong->cancel();
        result.deliver(nullptr);
    };

    link->onState = [finish, waitForReply, host](const PeerLink::State& state) {
        if (state.isReady()) {
            if (!waitForReply)
                finish(true);
            return;
        }
        debugLog(
            QStringLiteral("dial ") + host + QStringLiteral(" closed: ") + state.reason.value_or(QStringLiteral("-")));
        finish(false);
    };
    // The peer's first message waits in the link's early list for the caller.
    link->onEarly = [finish] { finish(true); };
    link->send(std::move(first));
    link->start();

    timers().after(std::chrono::duration<double>(timeout), [finish, weakLink] {
        const auto strong = weakLink.lock();
        if (!strong || !strong->didBecomeReady())
            finish(false);
    });
    timers().after(std::chrono::duration<double>(timeout + 6), [finish] { finish(false); });
    // A race decided by another candidate fails this attempt at once.
    if (race)
        race->whenDecided([finish] { finish(false); });

    co_return co_await result;
}

} // namespace

int pendingTasks()
{
    return runningTasks.load();
}

QCoro::Task<std::shared_ptr<PeerLink>> attempt(
    QString host, quint16 port, WireCrypto crypto, WireMessage first, bool waitForReply, double timeout)
{
    QCoro::Task<std::shared_ptr<PeerLink>> task
        = attemptIn(std::move(host), port, std::move(crypto), std::move(first), waitForReply, timeout, {});
    co_return co_await std::move(task);
}

QCoro::Task<> extra(QObject* owner, std::function<Candidate()> where, WireCrypto crypto, WireMessage first,
    std::function<bool(const std::shared_ptr<PeerLink>&)> take, std::function<void()> ended)
{
    const Running running;
    const QPointer<QObject> alive(owner);
    co_await LaterOnMain {};
    if (!alive)
        co_return;
    const Candidate to = where();
    QCoro::Task<std::shared_ptr<PeerLink>> trying
        = attemptIn(to.host, to.port, std::move(crypto), std::move(first), false, to.timeout, {});
    const std::shared_ptr<PeerLink> link = co_await std::move(trying);
    if (ended)
        ended();
    if (!alive) {
        if (link)
            link->cancel();
        co_return;
    }
    if (!take(link) && link)
        link->cancel();
}

QCoro::Task<std::optional<Result>> race(
    std::vector<Candidate> candidates, WireCrypto crypto, WireMessage first, bool waitForReply)
{
    const Running running;
    if (candidates.empty())
        co_return std::nullopt;
    if (candidates.size() == 1) {
        const Candidate& only = candidates.front();
        auto link = co_await attempt(only.host, only.port, crypto, std::move(first), waitForReply, only.timeout);
        if (!link)
            co_return std::nullopt;
        co_return Result { link, only.host, only.port };
    }
    const auto state = std::make_shared<RaceState>();
    state->left = candidates.size();
    const Handoff<std::optional<Result>> outcome;
    // Each candidate runs as its own task and finishes on its own time, even
    // after the race has its result.
    for (size_t i = 0; i < candidates.size(); ++i)
        runCandidate(i, candidates[i], crypto, first, waitForReply, state, outcome);
    co_return co_await outcome;
}

double retryDelay(int attempts, double waited)
{
    if (const auto given = platform::Config::current()->retrySeconds) {
        const QByteArray value = given->toLocal8Bit();
        char* end = nullptr;
        const double seconds = std::strtod(value.constData(), &end);
        if (!value.isEmpty() && end == value.constData() + value.size())
            return seconds;
    }
    if (waited < 120)
        return std::min(2.0 * attempts + 3, 10.0);
    if (waited < 1800)
        return 60;
    return 300;
}

} // namespace Dialer
