/*
 * Assembles the table of methods, host functions, snapshot members, tick steps and hooks that a
 * line's engine runs from. core_line_wiring hands out one const object, which build_line_wiring
 * makes by letting the subsystems add their parts, then putting the host functions in order and
 * filling the hooks. describe_line_wiring walks a finished wiring and turns it into text, with the
 * phase_name overloads spelling the enum values. The order of the add calls is therefore part of
 * the result, not a matter of style.
 */
#include "runtime/line_wiring.hpp"

#include "commands/broadcast.hpp"
#include "commands/commands_wiring.hpp"
#include "commands/line_status.hpp"
#include "commands/snapshot.hpp"
#include "game/game_wiring.hpp"
#include "game/line_settings.hpp"
#include "lines/line_engine.hpp"
#include "live/auto_sim.hpp"
#include "live/live_wiring.hpp"
#include "live/voice_gate.hpp"
#include "music/music_wiring.hpp"
#include "runtime/lines_admin.hpp"
#include "speech/speech_wiring.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace {

// The order of __fw, as scripts see it in Object.keys(__fw). A new host function goes
// at the end; our argument-vector start stays after every other.
constexpr std::array<std::string_view, 59> host_function_order {
    "log", "warn", "cwd", "timer", "clearTimer", "emit", "broadcastState", "say", "sanitizeName",
    "sanitizeText", "isToxic", "viPlain", "setDefaultName", "reloadScreens", "connected", "ttsBusy", "boardAdd",
    "boardTop", "boardReset", "markDonor", "isGifter", "viewerCount", "realActiveCount", "lastRealAt", "isSim",
    "simBegin", "simEnd", "settings", "setCfg", "cfgChanged", "reloadVoices", "done", "fail", "fsExists",
    "fsReadText", "fsReadBytes", "fsWrite", "fsAppend", "fsReaddir", "fsStat", "fsMkdir", "fsRm", "fsRename",
    "fsCopy", "exec", "b64decode", "b64encode", "utf8encode", "utf8decode", "musicNew", "musicCall",
    "musicAddData", "musicAdd", "fsWriteQueued", "fsWriteInTurn", "errorText", "loadTag", "liveLoads", "execFile",
};

// build_engine copies the hooks into its engine, so they have to be filled before a line is built
// from the wiring. The lambdas capture nothing and take the engine as an argument, which lets one
// set serve several lines.
void fill_hooks(LineHooks& hooks)
{
    hooks.notify = [](LineEngine& engine, std::string_view method, const Json& params) {
        broadcast_to_clients(*engine.shared, method, params);
    };
    hooks.push_state = push_line_state;
    hooks.snapshot = build_state_snapshot;
    hooks.publish_status = publish_line_status;
    // Arming follows the stored setting: with autoSim off, arm = true still passes false to
    // set_auto_sim. Disarming clears without reading the setting.
    hooks.auto_sim = [](LineEngine& engine, bool arm) {
        if (arm)
            set_auto_sim(engine, is_core_setting_on(engine, "autoSim"));
        else
            clear_auto_sim(engine);
    };
    // Only the update is wanted here; whether gift-only reading is now in force is read where it applies.
    hooks.voice_settings_changed = [](LineEngine& engine) { (void)update_crowd_only_gifts(engine); };
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new phase here. Until it gets a case, its rows would read "?".
std::string_view phase_name(SnapshotPhase phase)
{
    switch (phase) {
    case SnapshotPhase::line: return "line";
    case SnapshotPhase::game: return "game";
    case SnapshotPhase::live: return "live";
    case SnapshotPhase::speech: return "speech";
    case SnapshotPhase::settings: return "settings";
    case SnapshotPhase::board: return "board";
    case SnapshotPhase::events: return "events";
    }
    return "?";
}

std::string_view phase_name(TickPhase phase)
{
    switch (phase) {
    case TickPhase::save: return "save";
    case TickPhase::simulate: return "simulate";
    case TickPhase::connect: return "connect";
    case TickPhase::reload: return "reload";
    case TickPhase::watch: return "watch";
    case TickPhase::publish: return "publish";
    }
    return "?";
}

} // namespace

// Subsystem by subsystem, bottom up. The tick runs and the snapshot lists its members
// phase by phase (TickPhase, SnapshotPhase); within one phase they keep this order.
LineWiring build_line_wiring()
{
    LineWiring wiring;
    add_script_host_functions(wiring);
    add_line_speech(wiring);
    add_music_host_functions(wiring);
    add_game_host_functions(wiring);
    add_game_state(wiring);
    add_live_host_functions(wiring);
    add_live_methods(wiring);
    add_test_events(wiring);
    add_live_state(wiring);
    add_event_host_functions(wiring);
    add_speech_jobs(wiring);
    add_settings_methods(wiring);
    add_music_methods(wiring);
    add_game_methods(wiring);
    add_line_snapshot_members(wiring);
    add_lines_admin(wiring);
    // Has to follow the last add call, because the list mixes functions across subsystems: the
    // music ones, for example, stand between utf8decode and fsWriteQueued.
    wiring.order_host_functions(host_function_order);
    fill_hooks(wiring.hooks);
    return wiring;
}

const std::shared_ptr<const LineWiring>& core_line_wiring()
{
    // Initialisation of a local static is thread-safe, so threads that arrive together wait for a
    // single build. If the build throws, the next call tries again. The object is const because
    // several line threads read it without a lock.
    static const auto wiring = std::make_shared<const LineWiring>(build_line_wiring());
    return wiring;
}

// Rows are written in the order the wiring gives them, without sorting, so moving an add call can
// change the text. The host function log, for instance, becomes the row "host log".
std::string describe_line_wiring(const LineWiring& wiring)
{
    std::string text = "# What every line of the core is made of, in order. A test compares this file with\n"
                       "# the wiring; after a change, run core_tests with FW_WRITE_WIRING_LIST=1 to write it.\n";
    text += "\n# JSON-RPC methods, in the order the subsystems add them\n";
    for (auto name : wiring.method_names())
        text += fmt::format("method {}\n", name);
    text += "\n# host functions, in the order of Object.keys(__fw)\n";
    for (auto const& row : wiring.host_functions())
        text += fmt::format("host {}\n", row.name);
    text += "\n# members of the state snapshot, in their order: phase, key\n";
    for (auto const& row : wiring.snapshot_members())
        text += fmt::format("snapshot {} {}\n", phase_name(row.phase), row.name);
    text += "\n# steps of the line tick, in the order they run: phase, name\n";
    for (auto const& row : wiring.tick_steps())
        text += fmt::format("tick {} {}\n", phase_name(row.phase), row.name);
    return text;
}
