#pragma once

#include "saved_state.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class SerialQueue;
}

// Writes the saved state on a worker of its own, so the main thread never
// waits while a large state is encoded and flushed to the disk.
//
// States are numbered in the order the main thread hands them over. The
// worker always writes the newest state waiting and skips the older ones, and
// a state never replaces a newer one on the disk, whichever path wrote it.
// Owned by the application model; write() and writeNow() are called on the
// main thread, the encoding and the file work run on the worker.
class StateWriter {
public:
    StateWriter();
    // Writes the state still waiting, if any, before the worker ends.
    ~StateWriter();
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // Queues `state`. `written` runs on the main thread once this state or a
    // newer one has been written (a write that failed was logged and counts
    // as written: the next one tries again with the whole state).
    void write(SavedState state, std::function<void()> written);
    // Writes `state` now, on the calling thread, in order with the queued ones.
    void writeNow(const SavedState& state);

private:
    void drain();
    // Under diskLock_: writes `state` unless a newer one is on the disk.
    void put(quint64 number, const SavedState& state);

    std::mutex lock_; // guards everything below it down to diskLock_
    quint64 next_ = 0;
    std::optional<SavedState> waiting_;
    quint64 waitingNumber_ = 0;
    std::vector<std::function<void()>> callbacks_;
    bool draining_ = false;

    std::mutex diskLock_; // one write at a time; guards written_
    quint64 written_ = 0;

    std::unique_ptr<platform::SerialQueue> queue_;
};
