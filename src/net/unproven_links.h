#pragma once

#include "platform/clock.h"

#include <deque>
#include <memory>
#include <mutex>

class PeerLink;

// Accepted links that have not opened a frame yet: strangers until they show
// a key this computer knows. At most `cap` of them are kept, and each one is
// cancelled when it has opened no frame `deadline` seconds after it was
// accepted (on platform::Clock's monotonic time).
//
// When the cap is reached, the oldest stranger goes and the newcomer stays.
// A real peer sends its first frame right after it connects, so the newest
// connection is the one most likely to be real, and a flood then has to open
// the whole cap's worth of connections within one round trip to keep a real
// peer out, where refusing newcomers would let it hold the door shut with a
// cap's worth of idle sockets.
//
// Owned by the application core. admit() runs on the listener's queue,
// sweep() and count() on the main thread; one mutex guards the list, and
// links leave it by themselves once they have opened a frame or closed.
class UnprovenLinks {
public:
    static constexpr int cap = 64;
    static constexpr double deadline = 5;

    // Takes a link before it starts reading; cancels the oldest stranger
    // when the list is full.
    void admit(const std::shared_ptr<PeerLink>& link);
    // Cancels the strangers accepted `deadline` seconds ago or earlier.
    void sweep();
    // Strangers still open.
    int count();

private:
    struct Entry {
        std::weak_ptr<PeerLink> link;
        platform::Instant since;
    };
    // Called with lock_ held: drops links that opened a frame or went away.
    void pruneLocked();

    std::mutex lock_;
    std::deque<Entry> entries_; // oldest first
};
