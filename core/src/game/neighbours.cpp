#include "game/neighbours.hpp"

#include "lines/line_engine.hpp"

void game_count_changed()
{
    // The speech subsystem counts the lines that run a game here.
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
