#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace platform {

namespace detail {
// Counts the calls of rereadEnvironment().
std::atomic<unsigned>& environmentReads();
} // namespace detail

// A setting the process takes from its environment on first use and keeps,
// so every thread sees one answer for the whole run however late it asks.
// Tests change the environment between the test cases of one process: after
// rereadEnvironment() the next use reads it again. Any thread.
template <class T> class EnvironmentOnce {
public:
    using Reader = T (*)();
    explicit EnvironmentOnce(Reader read)
        : read_(read)
    {
    }
    EnvironmentOnce(const EnvironmentOnce&) = delete;
    EnvironmentOnce& operator=(const EnvironmentOnce&) = delete;

    T get() const
    {
        std::lock_guard lock(mutex_);
        const unsigned reads = detail::environmentReads().load(std::memory_order_acquire);
        if (!value_ || readAt_ != reads) {
            value_ = read_();
            readAt_ = reads;
        }
        return *value_;
    }

private:
    const Reader read_;
    mutable std::mutex mutex_;
    mutable std::optional<T> value_; // guarded by mutex_
    mutable unsigned readAt_ = 0; // guarded by mutex_
};

// For tests: every EnvironmentOnce reads the environment again at its next use.
void rereadEnvironment();

} // namespace platform
