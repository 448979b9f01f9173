/*
 * Holds accepted links until they open a frame, and cancels those pushed out by the cap or left
 * past the deadline. Each public method takes the mutex and prunes first, so links that have
 * proved themselves or closed neither take up room nor get cancelled here.
 */
#include "unproven_links.h"

#include "net/peer_link.h"

#include <vector>

void UnprovenLinks::pruneLocked()
{
    std::erase_if(entries_, [](const Entry& entry) {
        const auto link = entry.link.lock();
        return !link || link->isClosed() || link->hasOpenedFrame();
    });
}

void UnprovenLinks::admit(const std::shared_ptr<PeerLink>& link)
{
    std::vector<std::shared_ptr<PeerLink>> dropped;
    {
        std::lock_guard guard(lock_);
        pruneLocked();
        // With 64 strangers still waiting, one is popped and the newcomer makes 64 again.
        while (int(entries_.size()) >= cap) {
            if (auto oldest = entries_.front().link.lock())
                dropped.push_back(std::move(oldest));
            entries_.pop_front();
        }
        entries_.push_back(Entry { link, platform::Clock::monotonic() });
    }
    // Outside the lock: a link may go away with the last reference here.
    for (const auto& l : dropped)
        l->cancel();
}

void UnprovenLinks::sweep()
{
    const platform::Instant now = platform::Clock::monotonic();
    std::vector<std::shared_ptr<PeerLink>> late;
    {
        std::lock_guard guard(lock_);
        pruneLocked();
        // Entries stand in order of admission, so the first one still within its deadline ends the
        // search.
        while (!entries_.empty() && now.since(entries_.front().since) >= deadline) {
            if (auto link = entries_.front().link.lock())
                late.push_back(std::move(link));
            entries_.pop_front();
        }
    }
    for (const auto& l : late)
        l->cancel();
}

int UnprovenLinks::count()
{
    std::lock_guard guard(lock_);
    pruneLocked();
    return int(entries_.size());
}
