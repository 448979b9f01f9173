#include "serial_queue.h"

#include "clock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

// While a timer waits on the manual clock, the pool wakes this often to notice
// that a test has stepped time.
constexpr int manualClockPollMs = 2;
// Items a thread runs from one queue before the queues behind it get a turn.
constexpr int batchLimit = 64;
// Ready descriptors taken from one epoll_wait.
constexpr int eventBatch = 128;
// The epoll key of the pool's wake-up eventfd; watches count from 1.
constexpr uint64_t wakeKey = 0;

// The queue whose work the calling thread runs, if any.
thread_local const void* currentQueue = nullptr;
// The calling thread is the pool's waiting thread handing out what it saw.
thread_local bool dispatching = false;

// Enough threads that a handler held up on a disk write or a lock does not
// keep every other queue waiting, few enough that connections never cost
// threads.
int poolSize()
{
    return std::clamp(2 * int(std::thread::hardware_concurrency()), 4, 16);
}

uint32_t eventsFor(SerialQueue::Source::Kind kind)
{
    return kind == SerialQueue::Source::Kind::read ? EPOLLIN : EPOLLOUT;
}

// Hang-ups and errors wake every kind of source, as poll() does.
bool wakes(SerialQueue::Source::Kind kind, uint32_t events)
{
    return (events & (eventsFor(kind) | EPOLLHUP | EPOLLERR)) != 0;
}

// The pool's threads may be sealing a frame until they are joined at exit,
// and the crypto library's exit handler may come first (it is registered
// whenever the library is first used). It would free its locks and providers
// under them, so it is never registered: the end of the process gives that
// memory back anyway. Set before main, ahead of any other use of the library,
// since only the first initialisation decides.
const bool cryptoKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

} // namespace

struct SerialQueue::Impl : std::enable_shared_from_this<Impl> {
    struct Item {
        Work work;
        // Set: run this source's handler (its descriptor was ready).
        std::shared_ptr<Source> fire;
        // Cancel handlers run even when the queue is ending.
        bool mustRun = false;
    };

    // The sources on one descriptor, registered in epoll as one entry that
    // asks for what the resumed ones want. The entry is one-shot: after it
    // reports, the kernel watches nothing until it is armed again, so a ready
    // descriptor wakes one thread once, not every thread until its handler ran.
    struct Watch {
        int fd = -1;
        uint64_t key = 0;
        bool added = false;
        // What the kernel was last asked to watch; 0 once it reported.
        uint32_t armed = 0;
        std::vector<std::shared_ptr<Source>> sources;
    };

    explicit Impl(const QString& label)
        : threadName(label.toUtf8().left(15))
    {
    }

    const QByteArray threadName;

    std::mutex lock;
    // Signalled when `running` turns false, for a destructor waiting its turn.
    std::condition_variable idle;
    std::deque<Item> posted;
    std::vector<std::pair<quint64, Work>> timers;
    std::vector<Watch> watches;
    // In the pool's list of queues with work.
    bool scheduled = false;
    // A thread (a pool thread, or the destructor) runs its items.
    bool running = false;
    bool stopping = false;
    // Drained by its destructor: it never runs again.
    bool ended = false;

    // The rest is called with `lock` held.
    void scheduleLocked();
    Watch* watchFor(int fd);
    void armLocked(Watch& watch);
    // Takes the source out of its watch, and the watch out of epoll when it
    // was the last; the caller drops the returned reference after unlocking.
    std::shared_ptr<Source> detachLocked(const Source& source);
    void stopLocked();

    // Pool side.
    void run();
    void drain();
    void runItem(Item& item);
    void timerDue(quint64 order);
    void ready(uint64_t key, uint32_t events);
};

// The threads every queue shares, the epoll instance they wait in and the
// timers of all queues. Created with the first queue and never destroyed: at
// exit its threads are stopped and joined (see ExitWait), but a queue that
// outlives that must still find it.
//
// One thread at a time waits in epoll_wait; it turns the ready descriptors and
// due timers into items of their queues and then runs queues like the others.
// Threads with nothing to do wait on `wake_` until a queue has work or the
// waiting role is free. Lock order: a queue's lock, then `lock_` or `keysLock_`.
class IoPool {
public:
    static IoPool& instance()
    {
        static IoPool* const pool = new IoPool;
        return *pool;
    }

    int threads() const { return count_; }
    int epollFd() const { return epollFd_; }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // A queue that has work and is not running.
    void schedule(std::shared_ptr<SerialQueue::Impl> queue)
    {
        {
            std::lock_guard guard(lock_);
            // After the exit began nothing runs it, but it is kept here: work
            // left in it may hold the queue's owner, and dropped that would be a
            // cycle nothing reaches.
            ready_.push_back(std::move(queue));
            if (stopped())
                return;
            // The waiting thread turning what it saw into work takes that work
            // itself right after; waking another thread for it would cost a
            // second switch for every ready descriptor.
            if (dispatching)
                return;
            if (idle_ == 0) {
                wakePollerLocked();
                return;
            }
        }
        // Outside the lock: waking a thread is a system call, and the woken
        // thread's first step is taking the lock. An idle thread counted
        // under the lock is already waiting, so the wake is never lost.
        wake_.notify_one();
    }

    void addTimer(Steady::time_point deadline, quint64 order, std::weak_ptr<SerialQueue::Impl> queue)
    {
        std::lock_guard guard(lock_);
        steadyTimers_.push_back(SteadyTimer { deadline, order, std::move(queue) });
        std::push_heap(steadyTimers_.begin(), steadyTimers_.end(), laterFirst);
        wakePollerLocked();
    }

    void addManualTimer(Date deadline, quint64 order, std::weak_ptr<SerialQueue::Impl> queue)
    {
        std::lock_guard guard(lock_);
        manualTimers_.push_back(ManualTimer { deadline, order, std::move(queue) });
        wakePollerLocked();
    }

    uint64_t addKey(std::weak_ptr<SerialQueue::Impl> queue)
    {
        std::lock_guard guard(keysLock_);
        const uint64_t key = nextKey_++;
        keys_.emplace(key, std::move(queue));
        return key;
    }

    void removeKey(uint64_t key)
    {
        std::lock_guard guard(keysLock_);
        keys_.erase(key);
    }

    quint64 nextTimerOrder() { return timerOrder_.fetch_add(1, std::memory_order_relaxed); }

    // At exit: every thread finishes the item in hand and ends, and all are
    // joined before the exit goes on to destroy what that item may still
    // use. Queues never run again after this; a queue destroyed later runs
    // its cancel handlers on the destroying thread.
    void stop()
    {
        {
            std::lock_guard guard(lock_);
            stopped_.store(true, std::memory_order_release);
            wake_.notify_all();
            woken_ = false;
            wakePollerLocked();
        }
        for (auto& thread : threads_) {
            // A queue's own work that ends the process cannot wait for itself.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else if (thread.joinable())
                thread.join();
        }
        threads_.clear();
    }

private:
    struct SteadyTimer {
        Steady::time_point deadline;
        quint64 order;
        std::weak_ptr<SerialQueue::Impl> queue;
    };
    struct ManualTimer {
        Date deadline;
        quint64 order;
        std::weak_ptr<SerialQueue::Impl> queue;
    };

    static bool laterFirst(const SteadyTimer& a, const SteadyTimer& b)
    {
        return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
    }

    IoPool()
        : epollFd_(epoll_create1(EPOLL_CLOEXEC))
        , wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , count_(poolSize())
    {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = wakeKey;
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
        for (int i = 0; i < count_; ++i) {
            threads_.emplace_back([this] {
                pthread_setname_np(pthread_self(), "kestrove.io");
                work();
            });
        }
    }

    // Called with `lock_` held: the thread in epoll_wait must look again.
    void wakePollerLocked()
    {
        if (!sleeping_ || woken_)
            return;
        woken_ = true;
        const uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) { }
    }

    void work()
    {
        std::unique_lock guard(lock_);
        while (!stopped()) {
            if (!ready_.empty()) {
                std::shared_ptr<SerialQueue::Impl> queue = std::move(ready_.front());
                ready_.pop_front();
                // Someone else takes the next queue, or the waiting role.
                const bool another = idle_ > 0 && (!ready_.empty() || !polling_);
                guard.unlock();
                if (another)
                    wake_.notify_one();
                queue->run();
                queue.reset();
                guard.lock();
            } else if (!polling_) {
                polling_ = true;
                poll(guard);
                polling_ = false;
            } else {
                ++idle_;
                wake_.wait(guard);
                --idle_;
            }
        }
    }

    // Called with `lock_` held; returns with it held.
    void poll(std::unique_lock<std::mutex>& guard)
    {
        const int timeoutMs = timeoutLocked();
        sleeping_ = true;
        guard.unlock();
        epoll_event events[eventBatch];
        const int count = epoll_wait(epollFd_, events, eventBatch, timeoutMs);
        guard.lock();
        sleeping_ = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == wakeKey) {
                uint64_t value;
                while (::read(wakeFd_, &value, sizeof value) < 0 && errno == EINTR) { }
                woken_ = false;
            }
        }
        guard.unlock();
        dispatching = true;
        for (int i = 0; i < count; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == wakeKey)
                continue;
            std::shared_ptr<SerialQueue::Impl> queue;
            {
                std::lock_guard keysGuard(keysLock_);
                const auto it = keys_.find(key);
                if (it != keys_.end())
                    queue = it->second.lock();
            }
            // A key removed since epoll_wait returned belongs to a source
            // already cancelled: nothing of it runs any more.
            if (queue)
                queue->ready(key, events[i].events);
        }
        fireDueTimers();
        dispatching = false;
        guard.lock();
    }

    // Called with `lock_` held.
    int timeoutLocked() const
    {
        int timeoutMs = manualTimers_.empty() ? -1 : manualClockPollMs;
        if (!steadyTimers_.empty()) {
            const double left
                = std::chrono::duration<double, std::milli>(steadyTimers_.front().deadline - Steady::now()).count();
            const int ms = left <= 0 ? 0 : int(std::min(std::ceil(left), 3'600'000.0));
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
        return timeoutMs;
    }

    void fireDueTimers()
    {
        std::vector<std::pair<quint64, std::weak_ptr<SerialQueue::Impl>>> due;
        {
            std::lock_guard guard(lock_);
            if (steadyTimers_.empty() && manualTimers_.empty())
                return;
            const auto now = Steady::now();
            while (!steadyTimers_.empty() && steadyTimers_.front().deadline <= now) {
                std::pop_heap(steadyTimers_.begin(), steadyTimers_.end(), laterFirst);
                due.emplace_back(steadyTimers_.back().order, std::move(steadyTimers_.back().queue));
                steadyTimers_.pop_back();
            }
            if (!manualTimers_.empty()) {
                const Date clockNow = Clock::now();
                const auto firstLater = std::stable_partition(manualTimers_.begin(), manualTimers_.end(),
                    [&](const ManualTimer& t) { return t.deadline <= clockNow; });
                std::sort(manualTimers_.begin(), firstLater, [](const ManualTimer& a, const ManualTimer& b) {
                    return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
                });
                for (auto it = manualTimers_.begin(); it != firstLater; ++it)
                    due.emplace_back(it->order, std::move(it->queue));
                manualTimers_.erase(manualTimers_.begin(), firstLater);
            }
        }
        for (auto& [order, weak] : due)
            if (const auto queue = weak.lock())
                queue->timerDue(order);
    }

    const int epollFd_;
    const int wakeFd_;
    const int count_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopped_ { false };
    std::atomic<quint64> timerOrder_ { 0 };

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<SerialQueue::Impl>> ready_;
    std::vector<SteadyTimer> steadyTimers_; // a heap, soonest first
    std::vector<ManualTimer> manualTimers_;
    int idle_ = 0;
    bool polling_ = false;
    bool sleeping_ = false;
    bool woken_ = false;

    std::mutex keysLock_;
    std::unordered_map<uint64_t, std::weak_ptr<SerialQueue::Impl>> keys_;
    uint64_t nextKey_ = wakeKey + 1;
};

namespace {

void stopPool()
{
    IoPool::instance().stop();
}

// The pool stops when the application object goes, before anything static is
// destroyed, and at the latest when the process exits.
struct ExitWait {
    ExitWait() { qAddPostRoutine(stopPool); }
    ~ExitWait() { stopPool(); }
};

void nameThread(const QByteArray& name)
{
    thread_local char current[16] = {};
    if (std::strncmp(current, name.constData(), sizeof current) == 0)
        return;
    std::strncpy(current, name.constData(), sizeof current - 1);
    pthread_setname_np(pthread_self(), current);
}

} // namespace

// ---------------------------------------------------------------------------
// The queue's state

void SerialQueue::Impl::scheduleLocked()
{
    if (scheduled || running || ended)
        return;
    scheduled = true;
    IoPool::instance().schedule(shared_from_this());
}

SerialQueue::Impl::Watch* SerialQueue::Impl::watchFor(int fd)
{
    for (auto& w : watches)
        if (w.fd == fd)
            return &w;
    return nullptr;
}

void SerialQueue::Impl::armLocked(Watch& watch)
{
    uint32_t wanted = 0;
    for (const auto& s : watch.sources)
        if (!s->cancelled_ && s->suspendCount_ == 0 && !s->firing_)
            wanted |= eventsFor(s->kind_);
    if (wanted == watch.armed)
        return;
    epoll_event event {};
    event.events = wanted | EPOLLONESHOT;
    event.data.u64 = watch.key;
    if (!watch.added) {
        if (epoll_ctl(IoPool::instance().epollFd(), EPOLL_CTL_ADD, watch.fd, &event) != 0)
            return;
        watch.added = true;
    } else if (epoll_ctl(IoPool::instance().epollFd(), EPOLL_CTL_MOD, watch.fd, &event) != 0) {
        return;
    }
    watch.armed = wanted;
}

std::shared_ptr<SerialQueue::Source> SerialQueue::Impl::detachLocked(const Source& source)
{
    const auto w = std::find_if(watches.begin(), watches.end(), [&](const Watch& x) { return x.fd == source.fd_; });
    if (w == watches.end())
        return nullptr;
    const auto s
        = std::find_if(w->sources.begin(), w->sources.end(), [&](const auto& x) { return x.get() == &source; });
    if (s == w->sources.end())
        return nullptr;
    std::shared_ptr<Source> held = std::move(*s);
    w->sources.erase(s);
    if (!w->sources.empty()) {
        armLocked(*w);
        return held;
    }
    // The descriptor is still open here: its owner closes it in the cancel
    // handler, which runs later, so the number cannot be another's yet.
    if (w->added)
        epoll_ctl(IoPool::instance().epollFd(), EPOLL_CTL_DEL, w->fd, nullptr);
    IoPool::instance().removeKey(w->key);
    watches.erase(w);
    return held;
}

void SerialQueue::Impl::stopLocked()
{
    stopping = true;
    // Pending work stays where it is and is dropped as it comes up, after
    // the item in progress, like the closures of timers and sources below.
    std::vector<Work> droppedTimers;
    for (auto& [order, work] : timers)
        droppedTimers.push_back(std::move(work));
    timers.clear();
    std::vector<std::shared_ptr<Source>> sources;
    for (auto& w : watches) {
        for (auto& s : w.sources) {
            if (s->cancelled_)
                continue;
            s->cancelled_ = true;
            if (s->cancelHandler_)
                posted.push_back(Item { std::move(s->cancelHandler_), nullptr, true });
            sources.push_back(std::move(s));
        }
        if (w.added)
            epoll_ctl(IoPool::instance().epollFd(), EPOLL_CTL_DEL, w.fd, nullptr);
        IoPool::instance().removeKey(w.key);
    }
    watches.clear();
    // Whoever runs the queue next (the thread in its current item, or the
    // destructor) drops these after that item.
    posted.push_back(
        Item { [droppedTimers = std::move(droppedTimers), sources = std::move(sources)] {}, nullptr, false });
}

// Runs a batch of items on a pool thread.
void SerialQueue::Impl::run()
{
    {
        std::lock_guard guard(lock);
        scheduled = false;
        if (running || ended)
            return; // its destructor has it
        running = true;
    }
    const void* const previous = currentQueue;
    currentQueue = this;
    nameThread(threadName);
    for (int n = 0;; ++n) {
        Item item;
        {
            std::lock_guard guard(lock);
            if (posted.empty() || n == batchLimit || IoPool::instance().stopped()) {
                running = false;
                if (!posted.empty())
                    scheduleLocked();
                idle.notify_all();
                break;
            }
            item = std::move(posted.front());
            posted.pop_front();
            if (stopping && !item.mustRun)
                continue; // dropped: destroyed here, outside the lock
        }
        runItem(item);
    }
    currentQueue = previous;
}

// Runs what is left on the calling thread, for a destructor that claimed the
// queue: cancel handlers; everything else is dropped.
void SerialQueue::Impl::drain()
{
    const void* const previous = currentQueue;
    currentQueue = this;
    for (;;) {
        Item item;
        {
            std::lock_guard guard(lock);
            if (posted.empty()) {
                running = false;
                ended = true;
                break;
            }
            item = std::move(posted.front());
            posted.pop_front();
            if (!item.mustRun)
                continue;
        }
        runItem(item);
    }
    currentQueue = previous;
}

void SerialQueue::Impl::runItem(Item& item)
{
    if (!item.fire) {
        item.work();
        return;
    }
    Source& source = *item.fire;
    bool go;
    {
        std::lock_guard guard(lock);
        // Suspended or cancelled since its descriptor was ready.
        go = !source.cancelled_ && source.suspendCount_ == 0;
        if (!go) {
            source.firing_ = false;
            if (Watch* w = watchFor(source.fd_); w && !source.cancelled_)
                armLocked(*w);
        }
    }
    if (!go)
        return;
    source.handler_();
    std::lock_guard guard(lock);
    source.firing_ = false;
    if (Watch* w = watchFor(source.fd_); w && !source.cancelled_)
        armLocked(*w);
}

void SerialQueue::Impl::timerDue(quint64 order)
{
    std::lock_guard guard(lock);
    const auto it = std::find_if(timers.begin(), timers.end(), [&](const auto& t) { return t.first == order; });
    if (it == timers.end())
        return;
    posted.push_back(Item { std::move(it->second), nullptr, false });
    timers.erase(it);
    scheduleLocked();
}

void SerialQueue::Impl::ready(uint64_t key, uint32_t events)
{
    std::lock_guard guard(lock);
    const auto w = std::find_if(watches.begin(), watches.end(), [&](const Watch& x) { return x.key == key; });
    if (w == watches.end())
        return;
    w->armed = 0; // one-shot: the kernel watches nothing now
    bool any = false;
    for (const auto& s : w->sources) {
        if (s->cancelled_ || s->suspendCount_ > 0 || s->firing_ || !wakes(s->kind_, events))
            continue;
        s->firing_ = true;
        posted.push_back(Item { nullptr, s, false });
        any = true;
    }
    // Sources that did not fire keep being watched.
    armLocked(*w);
    if (any)
        scheduleLocked();
}

// ---------------------------------------------------------------------------
// Source

SerialQueue::Source::Source(std::weak_ptr<Impl> queue, int fd, Kind kind, Work handler)
    : queue_(std::move(queue))
    , fd_(fd)
    , kind_(kind)
    , handler_(std::move(handler))
{
}

void SerialQueue::Source::resume()
{
    const auto queue = queue_.lock();
    if (!queue)
        return;
    std::lock_guard guard(queue->lock);
    if (cancelled_ || suspendCount_ == 0)
        return;
    if (--suspendCount_ == 0 && !firing_)
        if (Impl::Watch* w = queue->watchFor(fd_))
            queue->armLocked(*w);
}

void SerialQueue::Source::suspend()
{
    const auto queue = queue_.lock();
    if (!queue)
        return;
    std::lock_guard guard(queue->lock);
    if (cancelled_)
        return;
    // A readiness already reported still reaches the queue; the handler is
    // skipped there while the source is suspended.
    if (++suspendCount_ == 1 && !firing_)
        if (Impl::Watch* w = queue->watchFor(fd_))
            queue->armLocked(*w);
}

void SerialQueue::Source::cancel()
{
    const auto queue = queue_.lock();
    if (!queue)
        return;
    std::shared_ptr<Source> held;
    std::unique_lock guard(queue->lock);
    if (cancelled_)
        return;
    cancelled_ = true;
    held = queue->detachLocked(*this);
    // Queued behind whatever the queue holds now, the handler in progress
    // included, and in the order of cancelling.
    if (cancelHandler_) {
        queue->posted.push_back(Impl::Item { std::move(cancelHandler_), nullptr, true });
        queue->scheduleLocked();
    }
    guard.unlock();
}

void SerialQueue::Source::setCancelHandler(Work handler)
{
    const auto queue = queue_.lock();
    if (!queue)
        return;
    std::unique_lock guard(queue->lock);
    if (!cancelled_)
        std::swap(cancelHandler_, handler);
    guard.unlock();
}

bool SerialQueue::Source::isCancelled() const
{
    const auto queue = queue_.lock();
    if (!queue)
        return true;
    std::lock_guard guard(queue->lock);
    return cancelled_;
}

// ---------------------------------------------------------------------------
// SerialQueue

SerialQueue::SerialQueue(const QString& label)
    : label_(label)
    , impl_(std::make_shared<Impl>(label))
{
    (void)cryptoKeptUntilExit;
    static ExitWait exitWait;
    IoPool::instance();
}

SerialQueue::~SerialQueue()
{
    std::unique_lock guard(impl_->lock);
    impl_->stopLocked();
    if (isCurrent())
        return; // the thread running this item runs the cancel handlers after it
    impl_->idle.wait(guard, [this] { return !impl_->running; });
    impl_->running = true;
    guard.unlock();
    impl_->drain();
}

void SerialQueue::post(Work f)
{
    std::unique_lock guard(impl_->lock);
    if (impl_->stopping || IoPool::instance().stopped()) {
        guard.unlock();
        return; // the closure is destroyed here, outside the lock
    }
    impl_->posted.push_back(Impl::Item { std::move(f), nullptr, false });
    impl_->scheduleLocked();
}

void SerialQueue::after(std::chrono::duration<double> delay, Work f)
{
    IoPool& pool = IoPool::instance();
    const quint64 order = pool.nextTimerOrder();
    {
        std::unique_lock guard(impl_->lock);
        if (impl_->stopping) {
            guard.unlock();
            return;
        }
        impl_->timers.emplace_back(order, std::move(f));
    }
    if (Clock::isManual())
        pool.addManualTimer(Clock::now().adding(delay.count()), order, impl_);
    else
        pool.addTimer(Steady::now() + std::chrono::duration_cast<Steady::duration>(delay), order, impl_);
}

bool SerialQueue::sync(const Work& f)
{
    if (isCurrent()) {
        f();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([&f, done] {
        f();
        done->set_value();
    });
    done.reset();
    try {
        future.get();
        return true;
    } catch (const std::future_error&) {
        return false; // dropped: the queue ended first
    }
}

bool SerialQueue::isCurrent() const
{
    return currentQueue == impl_.get();
}

std::shared_ptr<SerialQueue::Source> SerialQueue::makeSource(int fd, Source::Kind kind, Work handler)
{
    std::shared_ptr<Source> source(new Source(impl_, fd, kind, std::move(handler)));
    std::lock_guard guard(impl_->lock);
    if (impl_->stopping) {
        source->cancelled_ = true;
        return source;
    }
    Impl::Watch* w = impl_->watchFor(fd);
    if (!w) {
        Impl::Watch watch;
        watch.fd = fd;
        watch.key = IoPool::instance().addKey(impl_);
        impl_->watches.push_back(std::move(watch));
        w = &impl_->watches.back();
    }
    w->sources.push_back(source);
    return source;
}

int SerialQueue::poolThreads()
{
    return IoPool::instance().threads();
}

} // namespace platform
