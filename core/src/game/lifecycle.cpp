#include "game/lifecycle.hpp"

void stop_game(LineEngine&)
{
    // No game can run yet.
}

void flush_core_state(LineEngine&)
{
    // The coin board state comes with the game life cycle; nothing is pending before it.
}
