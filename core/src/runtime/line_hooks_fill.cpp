// Connects the hooks that lines/ declares to the line commands that serve them.
#include "commands/broadcast.hpp"
#include "commands/line_status.hpp"
#include "commands/snapshot.hpp"
#include "game/line_settings.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_hooks.hpp"
#include "live/auto_sim.hpp"
#include "live/voice_gate.hpp"

namespace {

// Initializing this constant runs the lambda, which fills the shared hook table as the program
// starts; the value itself carries no information.
const bool filled = [] {
    auto& hooks = line_hooks();
    hooks.notify = [](LineEngine& engine, std::string_view method, const Json& params) {
        broadcast_to_clients(*engine.shared, method, params);
    };
    hooks.push_state = push_line_state;
    hooks.snapshot = build_state_snapshot;
    hooks.publish_status = publish_line_status;
    // Arming looks up the engine's autoSim setting at that moment, so a changed setting takes
    // effect at the next arming; disarming clears without looking at it.
    hooks.auto_sim = [](LineEngine& engine, bool arm) {
        if (arm)
            set_auto_sim(engine, is_core_setting_on(engine, "autoSim"));
        else
            clear_auto_sim(engine);
    };
    // The hook has no use for the result, so it is dropped explicitly.
    hooks.voice_settings_changed = [](LineEngine& engine) { (void)update_crowd_only_gifts(engine); };
    return true;
}();

} // namespace
