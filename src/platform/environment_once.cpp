/*
 * Keeps one process-wide counter; raising it makes kept settings be read again.
 */
#include "environment_once.h"

namespace platform {

std::atomic<unsigned>& detail::environmentReads()
{
    static std::atomic<unsigned> reads { 0 };
    return reads;
}

void rereadEnvironment()
{
    detail::environmentReads().fetch_add(1, std::memory_order_acq_rel);
}

} // namespace platform
