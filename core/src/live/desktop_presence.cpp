#include "live/desktop_presence.hpp"

#include "base/time.hpp"
#include "lines/desktop_seen.hpp"
#include "live/live_settings.hpp"

bool desktop_present(const LineEngine& engine)
{
    // A stale read only shifts one route decision by a moment, so no ordering is needed.
    auto seen = desktop_seen_ms().load(std::memory_order_relaxed);
    return seen > 0 && now_ms() - seen < live_settings(engine).desktop_presence.count();
}
