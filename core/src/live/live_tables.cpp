// The live session's steps of the line tick and its members of live.state.
#include "lines/line_tables.hpp"
#include "live/auto_sim.hpp"
#include "live/connection_watch.hpp"
#include "live/live_settings.hpp"
#include "live/session.hpp"
#include "live/viewers.hpp"

#include <chrono>

namespace {

inline constexpr std::int64_t real_viewer_window_ms = 90'000;

// A periodic deadline: the first pass only arms it, so nothing runs at the very start.
bool periodic_due(std::optional<SteadyTime>& deadline, std::chrono::milliseconds interval)
{
    auto now = std::chrono::steady_clock::now();
    if (!deadline) {
        deadline = now + interval;
        return false;
    }
    if (*deadline > now)
        return false;
    deadline = now + interval;
    return true;
}

void connection_checks_step(LineEngine& engine)
{
    if (periodic_due(live_session(engine).one_second_due, std::chrono::seconds(1)))
        run_connection_checks(engine);
}

void watchdog_step(LineEngine& engine)
{
    if (periodic_due(live_session(engine).checks_due, live_settings(engine).checks_interval))
        run_watchdog_and_status(engine);
}

const TickStepTable live_tick_steps {
    { 20, "auto-sim", run_auto_sim },
    { 30, "live", connection_checks_step },
    { 45, "live-watch", watchdog_step },
};

const SnapshotMemberTable live_members {
    { 4, "tiktok", [](LineEngine& engine) { return live_session(engine).tiktok; } },
    { 7, "realViewers", [](LineEngine& engine) { return Json(real_active_count(engine, real_viewer_window_ms)); } },
};

} // namespace
