#include "game/game_state.hpp"

#include "lines/line_tables.hpp"

bool game_running(const LineEngine& engine)
{
    auto const& state = game_state(engine);
    return state.game && !state.prepared_only;
}

namespace {

// The game's members of live.state; the life cycle and the coin board fill them.
const SnapshotMemberTable game_members {
    { 2, "game", [](LineEngine&) { return Json(nullptr); } },
    { 3, "prep", [](LineEngine&) { return Json(nullptr); } },
    { 11, "board", [](LineEngine&) { return Json::array(); } },
};

} // namespace
