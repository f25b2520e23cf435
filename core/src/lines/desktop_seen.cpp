/*
 * Holds one process-wide atomic time that any thread may read or renew.
 */
#include "lines/desktop_seen.hpp"

#include "base/time.hpp"

std::atomic<std::int64_t>& desktop_seen_ms()
{
    static std::atomic<std::int64_t> seen { 0 };
    return seen;
}

void note_desktop_seen()
{
    desktop_seen_ms().store(now_ms(), std::memory_order_relaxed);
}
