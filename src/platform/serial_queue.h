#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// Runs posted work strictly in order, never two items at once, delayed work
// when it falls due, and the handlers of file-descriptor sources when their
// descriptors are ready. Queues own no thread: all of them share one small
// pool of I/O threads, so a process with thousands of idle connections keeps
// a handful of threads. The pool waits in epoll on the descriptors the queues
// watch plus an eventfd that wakes it for posted work, and hands each queue
// with work to one free thread at a time; while it runs a queue's work, that
// thread carries the queue's label as its name (cut to the 15 characters a
// Linux thread name holds). Per-thread state (a cipher context, say) is per
// pool thread and may be reused by the next queue that runs there.
//
// Every member may be called from any thread, including from work running on
// the queue itself. The queue may be destroyed from its own work (by work
// that drops the last owner of the queue's holder); the item in progress then
// finishes and the queue ends after it. Destroyed from anywhere else, the
// destructor waits for the item in progress.
//
// On destruction, work that has not started is dropped (its closure is
// destroyed without running), every source still open is cancelled, and the
// cancel handlers of all cancelled sources run on the queue before it ends,
// so descriptors closed in cancel handlers are never leaked.
class SerialQueue {
    struct Impl;
    friend class IoPool;

public:
    using Work = std::function<void()>;

    // A watch on one descriptor for readability or writability. A source is
    // created suspended; resume() starts it. Suspensions are counted (each
    // suspend() needs one resume()). After cancel() the handler never runs
    // again, and the cancel handler runs exactly once, on the queue, after any
    // handler already in progress; cancel handlers run in the order of their
    // cancel() calls. The source never closes its descriptor: whoever owns it
    // closes it in the cancel handler of the last source that watches it, so
    // no other thread can be waiting on or reading it then. Every source on
    // one descriptor belongs to the same queue.
    class Source {
    public:
        enum class Kind { read, write };

        void resume();
        void suspend();
        void cancel();
        // Set before cancel(); a handler set afterwards is never run.
        void setCancelHandler(Work handler);
        bool isCancelled() const;
        int fd() const { return fd_; }
        Kind kind() const { return kind_; }

    private:
        friend class SerialQueue;
        friend class IoPool;
        Source(std::weak_ptr<Impl> queue, int fd, Kind kind, Work handler);

        std::weak_ptr<Impl> queue_;
        const int fd_;
        const Kind kind_;
        const Work handler_;
        // Guarded by the queue's lock.
        Work cancelHandler_;
        int suspendCount_ = 1;
        bool cancelled_ = false;
        // Its descriptor was ready and its handler waits in the queue; the
        // pool does not watch for it again until the handler has run.
        bool firing_ = false;
    };

    explicit SerialQueue(const QString& label);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }

    // Runs f on the queue after everything posted before it.
    void post(Work f);

    // Runs f on the queue once `delay` has passed. While platform::Clock is
    // manual the delay is measured on it, so tests step time instead of
    // waiting; otherwise on the monotonic clock.
    void after(std::chrono::duration<double> delay, Work f);

    // Runs f on the queue and waits for it; runs it at once when called on
    // the queue. Returns false when the queue ended before f could run. It
    // holds the calling thread, so work on another queue should not call it.
    bool sync(const Work& f);

    // True while the calling thread runs this queue's work.
    bool isCurrent() const;

    // A suspended source watching fd; `handler` runs on the queue each time
    // fd is ready while the source is resumed.
    std::shared_ptr<Source> makeSource(int fd, Source::Kind kind, Work handler);

    // The number of threads every queue of the process shares.
    static int poolThreads();

private:
    QString label_;
    std::shared_ptr<Impl> impl_;
};

} // namespace platform
