#include "game/neighbours.hpp"

#include "script/line_engine.hpp"

void game_count_changed()
{
    // The speech subsystem counts the lines that run a game here.
}

void game_auto_sim_changed(LineEngine& engine, bool on)
{
    engine.settings["autoSim"] = on;
    // The live session arms its two simulation timers here; until then none runs.
    engine.auto_sim_start_due.reset();
    engine.auto_sim_step_due.reset();
}

void game_config_changed(LineEngine&)
{
    // The live session re-evaluates gift-only reading here.
}
