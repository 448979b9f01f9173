#include "serial_queue.h"

#include "clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

// While the clock is manual, a sleeping queue wakes this often to notice that
// a test has stepped time.
constexpr int manualClockPollMs = 2;

// Queue threads still busy at exit are left running (see ExitWait), and they
// may be sealing a frame. The crypto library's exit handler would free its
// locks and providers under them, so it is never registered: the end of the
// process gives that memory back anyway. Set before main, ahead of any other
// use of the library, since only the first initialisation decides.
const bool cryptoKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

} // namespace

struct SerialQueue::Impl {
    struct Item {
        Work work;
        // Cancel handlers run even when the queue is shutting down.
        bool mustRun = false;
    };

    struct Timer {
        quint64 order = 0;
        bool manual = false;
        Date clockDeadline;
        Steady::time_point steadyDeadline;
        Work work;

        bool due(Steady::time_point steadyNow, Date clockNow) const
        {
            return manual ? clockNow >= clockDeadline : steadyNow >= steadyDeadline;
        }
    };

    std::mutex lock;
    std::deque<Item> posted;
    std::vector<Timer> timers;
    std::vector<std::shared_ptr<Source>> sources;
    quint64 timerOrder = 0;
    bool polling = false;
    std::atomic<bool> stopping { false };
    int wakeFd = -1;

    Impl()
        : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    ~Impl()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // Called with `lock` held; a thread sitting in poll() must notice new work.
    void wakeLocked()
    {
        if (!polling)
            return;
        polling = false;
        const uint64_t one = 1;
        while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) { }
    }

    void enqueue(Item item)
    {
        std::unique_lock guard(lock);
        if (stopping && !item.mustRun) {
            guard.unlock();
            return; // the closure is destroyed here, outside the lock
        }
        posted.push_back(std::move(item));
        wakeLocked();
    }

    void run(const QString& label);

    // Set once the worker thread is past everything it runs.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    void shutdown();
};

thread_local const void* currentQueue = nullptr;

namespace {

// Queue threads still running. A queue destroyed from its own thread cannot
// join it; the thread finishes on its own and is adopted here. At exit the
// process waits briefly for such threads and joins those that finished, so
// their cancel handlers have run and their per-thread state (the cipher's
// among it) is freed before the process ends.
class LiveThreads {
public:
    void started()
    {
        std::lock_guard guard(lock_);
        ++running_;
    }
    void finished()
    {
        std::lock_guard guard(lock_);
        --running_;
        changed_.notify_all();
    }
    void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> done)
    {
        std::vector<std::thread> finishedThreads;
        {
            std::lock_guard guard(lock_);
            takeFinished(finishedThreads);
            adopted_.push_back(Adopted { std::move(thread), std::move(done) });
        }
        for (auto& t : finishedThreads)
            t.join();
    }
    void atExit()
    {
        std::vector<std::thread> finishedThreads;
        {
            std::unique_lock guard(lock_);
            changed_.wait_for(guard, std::chrono::seconds(1), [this] { return running_ == 0; });
            takeFinished(finishedThreads);
            for (auto& a : adopted_)
                a.thread.detach(); // still busy: let it be
            adopted_.clear();
        }
        for (auto& t : finishedThreads)
            t.join();
    }

private:
    struct Adopted {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Threads past their work; joining them waits only for their exit.
    void takeFinished(std::vector<std::thread>& out)
    {
        for (auto it = adopted_.begin(); it != adopted_.end();) {
            if (it->done->load()) {
                out.push_back(std::move(it->thread));
                it = adopted_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    int running_ = 0;
    std::vector<Adopted> adopted_;
};

// Never destroyed: a thread may still leave after the exit wait gave up.
LiveThreads& liveThreads()
{
    static LiveThreads* const threads = new LiveThreads;
    return *threads;
}

struct ExitWait {
    ~ExitWait() { liveThreads().atExit(); }
};

// A thread-local object made first on a queue thread, so it is destroyed after
// the thread's other thread-local objects.
struct ThreadExitMarker {
    std::shared_ptr<std::atomic<bool>> done;
    ~ThreadExitMarker()
    {
        done->store(true);
        liveThreads().finished();
    }
};

} // namespace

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
    if (--suspendCount_ == 0)
        queue->wakeLocked();
}

void SerialQueue::Source::suspend()
{
    const auto queue = queue_.lock();
    if (!queue)
        return;
    std::lock_guard guard(queue->lock);
    if (cancelled_)
        return;
    // A descriptor the sleeping thread still polls would wake it once more;
    // the handler check under the lock makes that wake-up harmless.
    ++suspendCount_;
}

void SerialQueue::Source::cancel()
{
    const auto queue = queue_.lock();
    if (!queue)
        return;
    std::unique_lock guard(queue->lock);
    if (cancelled_)
        return;
    cancelled_ = true;
    Work onCancel = std::move(cancelHandler_);
    // Keep the source registered until its cancel handler has run, so the
    // owner's descriptor stays open exactly as long as the queue may touch it.
    std::shared_ptr<Source> self;
    for (const auto& s : queue->sources)
        if (s.get() == this)
            self = s;
    queue->wakeLocked();
    guard.unlock();
    queue->enqueue(Impl::Item { [queue = std::weak_ptr<Impl>(queue), self, onCancel = std::move(onCancel)] {
                                   if (onCancel)
                                       onCancel();
                                   if (const auto q = queue.lock()) {
                                       std::lock_guard guard(q->lock);
                                       std::erase(q->sources, self);
                                   }
                               },
        true });
}

void SerialQueue::Source::setCancelHandler(Work handler)
{
    const auto queue = queue_.lock();
    if (!queue)
        return;
    std::lock_guard guard(queue->lock);
    if (!cancelled_)
        cancelHandler_ = std::move(handler);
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
// The worker loop

void SerialQueue::Impl::run(const QString& label)
{
    thread_local ThreadExitMarker exitMarker { done };
    (void)exitMarker;
    currentQueue = this;
    pthread_setname_np(pthread_self(), label.toUtf8().left(15).constData());

    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Source>> watched;
    std::deque<Item> batch;
    std::vector<Timer> dueTimers;

    for (;;) {
        // Posted work and timers that fell due, in order.
        {
            std::lock_guard guard(lock);
            if (stopping)
                break;
            batch.swap(posted);
            if (!timers.empty()) {
                const auto steadyNow = Steady::now();
                const Date clockNow = Clock::now();
                auto firstLater = std::stable_partition(
                    timers.begin(), timers.end(), [&](const Timer& t) { return t.due(steadyNow, clockNow); });
                std::move(timers.begin(), firstLater, std::back_inserter(dueTimers));
                timers.erase(timers.begin(), firstLater);
            }
        }
        std::sort(dueTimers.begin(), dueTimers.end(), [](const Timer& a, const Timer& b) { return a.order < b.order; });
        for (auto& t : dueTimers)
            batch.push_back(Item { std::move(t.work), false });
        dueTimers.clear();
        while (!batch.empty()) {
            Item item = std::move(batch.front());
            batch.pop_front();
            if (!item.mustRun && stopping.load(std::memory_order_acquire)) {
                // Cancel handlers still waiting in this batch must run at shutdown.
                std::lock_guard guard(lock);
                auto at = posted.begin();
                for (auto& rest : batch)
                    if (rest.mustRun)
                        at = std::next(posted.insert(at, std::move(rest)));
                batch.clear();
                break;
            }
            item.work();
        }
        batch.clear();

        // Wait for descriptors, new work or the next timer.
        fds.clear();
        watched.clear();
        fds.push_back(pollfd { wakeFd, POLLIN, 0 });
        int timeoutMs = -1;
        {
            std::lock_guard guard(lock);
            if (stopping)
                break;
            for (const auto& s : sources) {
                if (s->cancelled_ || s->suspendCount_ > 0)
                    continue;
                fds.push_back(pollfd { s->fd_, short(s->kind_ == Source::Kind::read ? POLLIN : POLLOUT), 0 });
                watched.push_back(s);
            }
            if (!posted.empty()) {
                timeoutMs = 0;
            } else if (!timers.empty()) {
                const auto steadyNow = Steady::now();
                for (const auto& t : timers) {
                    int ms;
                    if (t.manual) {
                        ms = manualClockPollMs;
                    } else {
                        const double left
                            = std::chrono::duration<double, std::milli>(t.steadyDeadline - steadyNow).count();
                        ms = left <= 0 ? 0 : int(std::min(std::ceil(left), 3'600'000.0));
                    }
                    timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
                }
            }
            polling = timeoutMs != 0;
        }

        int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        {
            std::lock_guard guard(lock);
            polling = false;
        }
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) { }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const auto& source = watched[i - 1];
            {
                std::lock_guard guard(lock);
                if (stopping)
                    break;
                // An earlier handler of this round may have suspended or cancelled it.
                if (source->cancelled_ || source->suspendCount_ > 0)
                    continue;
            }
            source->handler_();
        }
    }
    shutdown();
    currentQueue = nullptr;
}

void SerialQueue::Impl::shutdown()
{
    std::deque<Item> work;
    std::vector<Timer> droppedTimers;
    std::vector<Work> cancelHandlers;
    {
        std::lock_guard guard(lock);
        stopping = true;
        work.swap(posted);
        droppedTimers.swap(timers);
        for (const auto& s : sources) {
            if (s->cancelled_)
                continue;
            s->cancelled_ = true;
            if (s->cancelHandler_)
                cancelHandlers.push_back(std::move(s->cancelHandler_));
        }
    }
    droppedTimers.clear();
    for (auto& item : work)
        if (item.mustRun)
            item.work();
    work.clear();
    for (auto& h : cancelHandlers)
        h();
    std::lock_guard guard(lock);
    sources.clear();
}

// ---------------------------------------------------------------------------
// SerialQueue

SerialQueue::SerialQueue(const QString& label)
    : label_(label)
    , impl_(std::make_shared<Impl>())
{
    (void)cryptoKeptUntilExit;
    static ExitWait exitWait;
    liveThreads().started();
    // The thread shares the state, so it may outlive this object when the queue
    // is destroyed from its own thread.
    thread_ = std::thread([impl = impl_, label] { impl->run(label); });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard guard(impl_->lock);
        impl_->stopping = true;
        impl_->polling = true; // always kick the thread, whatever it is doing
        impl_->wakeLocked();
    }
    if (isCurrent())
        liveThreads().adopt(std::move(thread_), impl_->done);
    else
        thread_.join();
}

void SerialQueue::post(Work f)
{
    impl_->enqueue(Impl::Item { std::move(f), false });
}

void SerialQueue::after(std::chrono::duration<double> delay, Work f)
{
    Impl::Timer timer;
    timer.work = std::move(f);
    if (Clock::isManual()) {
        timer.manual = true;
        timer.clockDeadline = Clock::now().adding(delay.count());
    } else {
        timer.steadyDeadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(delay);
    }
    std::unique_lock guard(impl_->lock);
    if (impl_->stopping) {
        guard.unlock();
        return;
    }
    timer.order = impl_->timerOrder++;
    impl_->timers.push_back(std::move(timer));
    impl_->wakeLocked();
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
    if (impl_->stopping)
        source->cancelled_ = true;
    else
        impl_->sources.push_back(source);
    return source;
}

} // namespace platform
