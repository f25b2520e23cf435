#pragma once
// core-state.json: the coin board, its live room, the donors and the recent events
// of one game on one line, kept across restarts of the core.
#include "base/json.hpp"
#include "game/coin_board.hpp"

#include <filesystem>
#include <string>

struct SavedLineState {
    CoinBoard board;
    std::string board_room_id;
    Json donors = Json::object();
    Json recent_events = Json::array();
};

// Defaults for whatever is missing or of another type. A file too large for the memory
// there is throws std::bad_alloc, with what was read of it given back.
SavedLineState read_core_state(const std::filesystem::path& path);

// Compact: board, boardRoomId, donors, recentEvents, in this order.
std::string core_state_text(const CoinBoard& board, const std::string& board_room_id, const Json& donors, const Json& recent_events);
