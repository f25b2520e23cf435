// The game's members of live.state and its steps of the line tick.
#include "game/coin_board.hpp"
#include "game/game_state.hpp"
#include "game/game_wiring.hpp"
#include "game/lifecycle.hpp"
#include "lines/line_tables.hpp"
#include "script/line_wiring.hpp"

namespace {

Json prepared_game(LineEngine& engine)
{
    if (game_mode(engine) != GameMode::prepared)
        return nullptr;
    Json prep = Json::object();
    prep["id"] = game_state(engine).game->id;
    return prep;
}

} // namespace

void add_game_state(LineWiring& wiring)
{
    wiring.add_snapshot_member(SnapshotPhase::game, "game", [](LineEngine& engine) { return running_game_summary(engine); });
    wiring.add_snapshot_member(SnapshotPhase::game, "prep", prepared_game);
    wiring.add_snapshot_member(SnapshotPhase::board, "board", [](LineEngine& engine) { return game_state(engine).board.top_json(snapshot_board_size); });
    // The save comes first: a tick that reloads the rules writes what was due before.
    wiring.add_tick_step(TickPhase::save, "core-state", save_due_core_state);
    wiring.add_tick_step(TickPhase::reload, "rules-reload", reload_changed_rules);
}
