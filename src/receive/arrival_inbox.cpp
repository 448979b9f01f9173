/*
 * Collects arrivals under one lock; taking leaves an empty list, so the next add returns true
 * again.
 */
#include "arrival_inbox.h"

bool ArrivalInbox::add(Arrival arrival)
{
    std::lock_guard guard(lock_);
    waiting_.push_back(std::move(arrival));
    return waiting_.size() == 1;
}

std::vector<ArrivalInbox::Arrival> ArrivalInbox::take()
{
    std::lock_guard guard(lock_);
    return std::exchange(waiting_, {});
}
