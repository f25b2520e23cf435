/*
 * Derives the mode from GameState: without a game, prepared_only is ignored, and a prepared game
 * is not running.
 */
#include "game/game_state.hpp"

GameMode game_mode(const LineEngine& engine)
{
    auto const& state = game_state(engine);
    if (!state.game)
        return GameMode::none;
    return state.prepared_only ? GameMode::prepared : GameMode::running;
}

bool game_running(const LineEngine& engine)
{
    return game_mode(engine) == GameMode::running;
}
