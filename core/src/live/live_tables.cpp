// The live session's steps of the line tick and its members of live.state.
#include "live/auto_sim.hpp"
#include "live/connection_watch.hpp"
#include "live/euler_key.hpp"
#include "live/event_memo.hpp"
#include "live/live_settings.hpp"
#include "live/live_wiring.hpp"
#include "live/session.hpp"
#include "live/viewers.hpp"
#include "live/voice_gate.hpp"
#include "script/line_wiring.hpp"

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

// How old the key and mode may be in the snapshot of a live event: a flood of comments
// builds one for each, and a file changed by hand may show there this much later.
constexpr auto live_event_facts_age = std::chrono::milliseconds(500);

} // namespace

void add_live_state(LineWiring& wiring)
{
    wiring.add_tick_step(TickPhase::simulate, "auto-sim", run_auto_sim);
    wiring.add_tick_step(TickPhase::connect, "live", connection_checks_step);
    wiring.add_tick_step(TickPhase::watch, "live-watch", watchdog_step);

    wiring.add_snapshot_member(SnapshotPhase::live, "tiktok", [](LineEngine& engine) { return tiktok_status_json(live_session(engine).tiktok); });
    wiring.add_snapshot_member(SnapshotPhase::live, "hasEulerKey", [](LineEngine&) {
        return Json(handling_live_event() ? recent_has_euler_key(live_event_facts_age) : !read_euler_key().empty());
    });
    wiring.add_snapshot_member(SnapshotPhase::live, "ttMode",
        [](LineEngine&) { return Json(handling_live_event() ? recent_tt_mode(live_event_facts_age) : read_tt_mode()); });
    wiring.add_snapshot_member(SnapshotPhase::live, "realViewers",
        [](LineEngine& engine) { return Json(real_active_count(engine, real_viewer_window_ms)); });
    wiring.add_snapshot_member(SnapshotPhase::live, "ttsStrict", [](LineEngine& engine) { return Json(voice_gate(engine).gifts_only); });
}
