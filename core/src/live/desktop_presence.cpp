#include "live/desktop_presence.hpp"

#include "base/time.hpp"
#include "live/live_settings.hpp"

#include <atomic>

namespace {

// A stale read only shifts one route decision by a moment, so no ordering is needed.
std::atomic<std::int64_t> desktop_seen_at { 0 };

} // namespace

void mark_desktop_seen()
{
    desktop_seen_at.store(now_ms(), std::memory_order_relaxed);
}

bool desktop_present()
{
    auto seen = desktop_seen_at.load(std::memory_order_relaxed);
    return seen > 0 && now_ms() - seen < live_settings().desktop_presence.count();
}
