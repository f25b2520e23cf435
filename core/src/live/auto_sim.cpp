/*
 * Keeps two deadlines in the live session, one for a simulated viewer and one for the game's own
 * simulation step, and acts on each when a tick finds it due. run_auto_sim clears a deadline
 * before the work starts and the work sets the next one at its end, so a chain lasts only while
 * its last link reschedules. The count of active real viewers sets the pace: a busier room means
 * longer delays and rarer simulated chats. The schedule functions do nothing while the setting is
 * off or no game is loaded, which ends the chain; set_auto_sim starts both afresh.
 */
#include "live/auto_sim.hpp"

#include "base/random.hpp"
#include "base/time.hpp"
#include "game/game_state.hpp"
#include "game/line_settings.hpp"
#include "game/rules_calls.hpp"
#include "lines/line_tables.hpp"
#include "live/raw_events.hpp"
#include "live/session.hpp"
#include "live/viewer_join.hpp"
#include "live/viewers.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr std::array surnames { "Nguyễn", "Trần", "Lê", "Phạm", "Hoàng", "Vũ", "Đặng", "Bùi", "Đỗ", "Hồ" };
constexpr std::array given_names { "Linh", "Minh", "Hà", "Thảo", "Nam", "Tuấn", "Mai", "Lan", "Phúc", "An", "Hân", "Duy", "Trang",
    "Vy", "Khoa" };
constexpr std::array built_in_chats { "hi mọi người", "đẹp quá", "chào cả nhà" };

// The three tables are indexed by activity_level, so each needs exactly one entry per level, 0 to
// 3.
constexpr std::array<double, 4> viewer_base_delay_ms { 700, 2200, 4500, 9000 };
constexpr std::array<double, 4> write_chance { 0.6, 0.25, 0.12, 0.05 };
constexpr std::array<double, 4> step_factor { 1, 2, 3.5, 6 };

inline constexpr std::int64_t activity_window_ms = 90'000;
inline constexpr std::int64_t real_pause_ms = 15'000;
inline constexpr std::size_t lively_room = 7;
inline constexpr auto first_step_delay = std::chrono::milliseconds(1500);
inline constexpr double default_interval_ms = 9500;
// Far beyond any useful pace; keeps the deadline on the clock's scale.
inline constexpr double longest_delay_ms = 24.0 * 3600 * 1000;

double random_unit()
{
    // Dropping 11 bits leaves 53, the precision of a double, and the divisor is 2 to the power 53.
    // The result runs from 0 up to but not including 1, so scaling by 60 never yields index 60.
    return static_cast<double>(secure_random_u64() >> 11) / 9007199254740992.0;
}

std::size_t activity_level(const LineEngine& engine)
{
    auto active = real_active_count(engine, activity_window_ms);
    return active == 0 ? 0 : active <= 2 ? 1 : active <= 6 ? 2 : 3;
}

bool game_loaded(LineEngine& engine)
{
    return game_state(engine).game.has_value();
}

SteadyTime after(double delay_ms)
{
    // The negated test also catches NaN, which `delay_ms <= 0` would let through to an integer
    // cast that is undefined for it.
    if (!(delay_ms > 0))
        delay_ms = 0;
    delay_ms = std::min(delay_ms, longest_delay_ms);
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms));
}

void schedule_viewer(LineEngine& engine)
{
    if (!is_core_setting_on(engine, "autoSim") || !game_loaded(engine))
        return;
    // The random factor runs from 0.7 to 1.3: an empty room waits about 490 to 910 ms, one at
    // level 3 about 6300 to 11700 ms.
    live_session(engine).sim_viewer_due = after(std::trunc((0.6 * random_unit() + 0.7) * viewer_base_delay_ms[activity_level(engine)]));
}

void schedule_step(LineEngine& engine, bool first)
{
    if (!is_core_setting_on(engine, "autoSim") || !game_loaded(engine))
        return;
    if (first) {
        live_session(engine).sim_step_due = std::chrono::steady_clock::now() + first_step_delay;
        return;
    }
    double interval = json_to_f64(core_setting(engine, "autoSimIntervalMs"));
    if (std::isnan(interval) || interval == 0)
        interval = default_interval_ms;
    // With the default interval the waits are 9.5, 19, 33.25 and 57 seconds for levels 0 to 3.
    live_session(engine).sim_step_due = after(interval * step_factor[activity_level(engine)]);
}

std::vector<std::string> sim_chats(LineEngine& engine)
{
    std::vector<std::string> chats;
    if (auto own = read_rules_prop(engine, "simChats"); own && own->is_array() && !own->empty())
        for (auto const& chat : *own)
            chats.push_back(json_to_text(chat));
    // The list is never returned empty, because make_sim_viewer takes a remainder by its size.
    if (chats.empty())
        chats.assign(built_in_chats.begin(), built_in_chats.end());
    return chats;
}

void make_sim_viewer(LineEngine& engine)
{
    auto level = activity_level(engine);
    auto number = static_cast<std::size_t>(random_unit() * 60);
    auto chats = sim_chats(engine);
    std::string text;
    if (write_chance[level] > random_unit())
        text = chats[static_cast<std::size_t>(random_unit() * static_cast<double>(chats.size())) % chats.size()];
    // The number alone fixes both name and id: 17 takes surname 7 and, as 119 % 15, given name 14.
    // Numbers 30 apart share a name but differ in id.
    EventUser user { std::string(surnames[number % 10]) + " " + given_names[(7 * number) % 15], "sim_" + std::to_string(number), "" };
    handle_viewer_join(engine, user.nickname, user.unique_id, "", text, text.empty() ? "join" : "chat", true);
    if (!text.empty()) {
        Json extra = Json::object();
        extra["text"] = text;
        extra["test"] = true;
        broadcast_raw_event(engine, "chat", user, extra);
    }
    schedule_viewer(engine);
}

void run_sim_step(LineEngine& engine)
{
    auto const& session = live_session(engine);
    auto level = activity_level(engine);
    bool real_recently = now_ms() - session.last_real_at < real_pause_ms;
    // A skipped step is still rescheduled below, so the steps resume by themselves once the real
    // viewers go quiet.
    if (!real_recently && real_active_count(engine, activity_window_ms) < lively_room) {
        // The flag is up only around the hook call; leaving it set would mark later, real activity
        // as simulated.
        live_session(engine).sim = true;
        Json args = Json::array();
        args.push_back(static_cast<int>(level));
        // The hook's faults are logged by the host; its value is not used.
        (void)call_rules_hook(engine, "simStep", args);
        live_session(engine).sim = false;
    }
    schedule_step(engine, false);
}

bool due(std::optional<SteadyTime>& deadline, SteadyTime now)
{
    if (!deadline || *deadline > now)
        return false;
    // Consuming the deadline here makes it fire once, even when the caller then decides not to
    // act.
    deadline.reset();
    return true;
}

} // namespace

void clear_auto_sim(LineEngine& engine)
{
    auto& session = live_session(engine);
    session.sim_viewer_due.reset();
    session.sim_step_due.reset();
}

void set_auto_sim(LineEngine& engine, bool enabled)
{
    // Stored first, because the schedule functions below read this setting.
    engine.settings["autoSim"] = enabled;
    clear_auto_sim(engine);
    if (enabled && game_loaded(engine)) {
        schedule_viewer(engine);
        schedule_step(engine, true);
    }
}

void run_auto_sim(LineEngine& engine)
{
    auto now = std::chrono::steady_clock::now();
    auto& session = live_session(engine);
    // due() stands first so that a passed deadline is cleared even when the setting is off.
    if (due(session.sim_viewer_due, now) && is_core_setting_on(engine, "autoSim"))
        make_sim_viewer(engine);
    if (due(live_session(engine).sim_step_due, now) && is_core_setting_on(engine, "autoSim") && game_loaded(engine))
        run_sim_step(engine);
}
