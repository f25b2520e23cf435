#include "game/resume.hpp"

void start_last_game(LineEngine&)
{
    // Resuming needs the game life cycle, which is not built yet.
}
