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

#include <array>
#include <string_view>

namespace {

// The order of __fw, as scripts see it in Object.keys(__fw). A new host function goes
// at the end; our argument-vector start stays after every other.
constexpr std::array<std::string_view, 54> host_function_order {
    "log", "warn", "cwd", "timer", "clearTimer", "emit", "broadcastState", "say", "sanitizeName",
    "sanitizeText", "isToxic", "viPlain", "setDefaultName", "reloadScreens", "connected", "ttsBusy", "boardAdd",
    "boardTop", "boardReset", "markDonor", "isGifter", "viewerCount", "realActiveCount", "lastRealAt", "isSim",
    "simBegin", "simEnd", "settings", "setCfg", "cfgChanged", "reloadVoices", "done", "fail", "fsExists",
    "fsReadText", "fsReadBytes", "fsWrite", "fsAppend", "fsReaddir", "fsStat", "fsMkdir", "fsRm", "fsRename",
    "fsCopy", "exec", "b64decode", "b64encode", "utf8encode", "utf8decode", "musicNew", "musicCall",
    "musicAddData", "musicAdd", "execFile",
};

void fill_hooks(LineHooks& hooks)
{
    hooks.notify = [](LineEngine& engine, std::string_view method, const Json& params) {
        broadcast_to_clients(*engine.shared, method, params);
    };
    hooks.push_state = push_line_state;
    hooks.snapshot = build_state_snapshot;
    hooks.publish_status = publish_line_status;
    hooks.auto_sim = [](LineEngine& engine, bool arm) {
        if (arm)
            set_auto_sim(engine, is_core_setting_on(engine, "autoSim"));
        else
            clear_auto_sim(engine);
    };
    hooks.voice_settings_changed = [](LineEngine& engine) { (void)update_crowd_only_gifts(engine); };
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
    wiring.order_host_functions(host_function_order);
    fill_hooks(wiring.hooks);
    return wiring;
}

const std::shared_ptr<const LineWiring>& core_line_wiring()
{
    static const auto wiring = std::make_shared<const LineWiring>(build_line_wiring());
    return wiring;
}
