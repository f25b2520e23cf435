// The game's members of live.state and its steps of the line tick.
#include "game/coin_board.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "lines/line_tables.hpp"

namespace {

Json prepared_game(LineEngine& engine)
{
    if (game_mode(engine) != GameMode::prepared)
        return nullptr;
    Json prep = Json::object();
    prep["id"] = game_state(engine).game->id;
    return prep;
}

const SnapshotMemberTable game_members {
    { 2, "game", [](LineEngine& engine) { return running_game_summary(engine); } },
    { 3, "prep", prepared_game },
    { 11, "board", [](LineEngine& engine) { return game_state(engine).board.top_json(snapshot_board_size); } },
};

// The save first: a tick that reloads the rules writes what was due before.
const TickStepTable game_tick_steps {
    { 10, "core-state", save_due_core_state },
    { 40, "rules-reload", reload_changed_rules },
};

} // namespace
