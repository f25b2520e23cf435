#include "live/session.hpp"

#include "base/time.hpp"
#include "lines/line_tables.hpp"

Json idle_tiktok_status()
{
    Json status = Json::object();
    status["connected"] = false;
    status["connecting"] = false;
    status["username"] = "";
    status["roomId"] = nullptr;
    status["viewerCount"] = 0;
    status["lastError"] = nullptr;
    return status;
}

// The live session is built later; events reaching a line before then are dropped.
void handle_live_event(LineEngine&, LiveEvent) { }
void handle_social_event(LineEngine&, LiveEvent) { }
void disconnect_live(LineEngine&) { }

std::size_t real_active_count(const LineEngine& engine, std::int64_t window_ms)
{
    if (window_ms <= 0)
        return 0;
    auto now = now_ms();
    std::size_t count = 0;
    for (auto const& [key, at] : live_session(engine).active_viewers.entries())
        if (now - at < window_ms)
            ++count;
    return count;
}

namespace {

// The once-a-second work of the session (auto-simulation, watchdog, labels) comes with it.
void live_tick(LineEngine&) { }

const TickStepTable live_tick_steps { { 30, "live", live_tick } };

// The session's members of live.state.
const SnapshotMemberTable live_members {
    { 4, "tiktok", [](LineEngine& engine) { return live_session(engine).tiktok; } },
    { 7, "realViewers", [](LineEngine& engine) { return Json(real_active_count(engine, 90000)); } },
};

} // namespace
