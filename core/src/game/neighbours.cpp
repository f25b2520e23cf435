#include "game/neighbours.hpp"

#include "game/game_state.hpp"
#include "lines/line_engine.hpp"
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
    // The live session arms its two simulation timers here.
}

void clear_line_auto_sim(LineEngine&)
{
    // The live session clears its two simulation timers here.
}

void game_config_changed(LineEngine&)
{
    // The live session re-evaluates gift-only reading here.
}
