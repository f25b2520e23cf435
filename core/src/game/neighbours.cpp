#include "game/neighbours.hpp"

#include "game/game_state.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_hooks.hpp"
#include "speech/tts_state.hpp"

void game_count_changed(LineEngine& engine)
{
    // The speech load limits share the engines among the lines that run a game; the
    // count reads every line's flag, so this line's is set first.
    engine.shared->game_running = game_running(engine);
    set_tts_line_count();
}

void set_line_auto_sim(LineEngine& engine, bool on)
{
    engine.settings["autoSim"] = on;
    if (auto arm = engine.hooks.auto_sim)
        arm(engine, true);
}

void clear_line_auto_sim(LineEngine& engine)
{
    if (auto arm = engine.hooks.auto_sim)
        arm(engine, false);
}

void game_config_changed(LineEngine& engine)
{
    if (auto changed = engine.hooks.voice_settings_changed)
        changed(engine);
}
