#include "state_writer.h"

#include "platform/on_main.h"
#include "platform/serial_queue.h"

StateWriter::StateWriter()
    : queue_(std::make_unique<platform::SerialQueue>(QStringLiteral("kestrove.state")))
{
}

StateWriter::~StateWriter()
{
    std::optional<SavedState> last;
    quint64 number = 0;
    {
        std::lock_guard guard(lock_);
        last.swap(waiting_);
        number = waitingNumber_;
    }
    if (last)
        put(number, *last);
    queue_.reset(); // lets a write in progress end
}

void StateWriter::write(SavedState state, std::function<void()> written)
{
    std::lock_guard guard(lock_);
    waiting_ = std::move(state);
    waitingNumber_ = ++next_;
    if (written)
        callbacks_.push_back(std::move(written));
    if (!draining_) {
        draining_ = true;
        queue_->post([this] { drain(); });
    }
}

void StateWriter::writeNow(const SavedState& state)
{
    quint64 number = 0;
    {
        std::lock_guard guard(lock_);
        number = ++next_;
    }
    put(number, state);
}

void StateWriter::drain()
{
    // States that arrive while one is written wait for the next round, which
    // takes only the newest of them.
    for (;;) {
        std::optional<SavedState> state;
        quint64 number = 0;
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard guard(lock_);
            if (!waiting_) {
                draining_ = false;
                return;
            }
            state.swap(waiting_);
            number = waitingNumber_;
            callbacks.swap(callbacks_);
        }
        put(number, *state);
        state.reset(); // the copy's memory goes here, not on the main thread
        for (auto& f : callbacks)
            onMain(std::move(f));
    }
}

void StateWriter::put(quint64 number, const SavedState& state)
{
    std::lock_guard guard(diskLock_);
    if (number <= written_)
        return;
    state.save();
    written_ = number;
}
