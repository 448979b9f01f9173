#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

// One worker thread that runs posted work strictly in order, delayed work when
// it falls due, and the handlers of file-descriptor sources when their
// descriptors are ready. The thread waits in poll() on the watched descriptors
// plus an eventfd that wakes it for posted work.
//
// Every member may be called from any thread, including from work running on
// the queue itself. The queue may be destroyed from its own thread (by work
// that drops the last owner of the queue's holder); it then finishes the item
// in progress and ends on its own.
//
// On destruction, work that has not started is dropped (its closure is
// destroyed without running), every source still open is cancelled, and the
// cancel handlers of all cancelled sources run on the queue before its thread
// ends, so descriptors closed in cancel handlers are never leaked.
class SerialQueue {
    struct Impl;

public:
    using Work = std::function<void()>;

    // A watch on one descriptor for readability or writability. A source is
    // created suspended; resume() starts it. Suspensions are counted (each
    // suspend() needs one resume()). After cancel() the handler never runs
    // again, and the cancel handler runs exactly once, on the queue, after any
    // handler already in progress. The source never closes its descriptor:
    // whoever owns it closes it in the cancel handler of the last source that
    // watches it, so no other thread can be polling or reading it then.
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
        Source(std::weak_ptr<Impl> queue, int fd, Kind kind, Work handler);

        std::weak_ptr<Impl> queue_;
        const int fd_;
        const Kind kind_;
        const Work handler_;
        // Guarded by the queue's lock.
        Work cancelHandler_;
        int suspendCount_ = 1;
        bool cancelled_ = false;
    };

    // The worker thread is named after `label`, cut to the 15 characters a
    // Linux thread name holds.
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
    // the queue. Returns false when the queue ended before f could run.
    bool sync(const Work& f);

    // True on the queue's own thread.
    bool isCurrent() const;

    // A suspended source watching fd; `handler` runs on the queue each time
    // fd is ready while the source is resumed.
    std::shared_ptr<Source> makeSource(int fd, Source::Kind kind, Work handler);

private:
    QString label_;
    std::shared_ptr<Impl> impl_;
    std::thread thread_;
};

} // namespace platform
