#include "game/lifecycle.hpp"

void stop_game(LineEngine&)
{
    // No game can run yet.
}

void save_core_state(LineEngine&)
{
    // The coin board state comes with the game life cycle.
}
