#include "game/core_state.hpp"

#include "game/game_file_reads.hpp"

#include <limits>

namespace {

// The core writes this file from the board it holds, and the board has no bound of its
// own: under a cap, a busy session's save would one day be taken for damaged at the next
// start, kept aside, and the game would start with an empty board.
inline constexpr std::size_t core_state_file_cap = std::numeric_limits<std::size_t>::max();

} // namespace

SavedLineState read_core_state(const std::filesystem::path& path)
{
    Json defaults = Json::object();
    defaults["board"] = Json::object();
    defaults["boardRoomId"] = "";
    defaults["donors"] = Json::object();
    defaults["recentEvents"] = Json::array();
    auto file = read_saved_game_object(path, std::move(defaults), core_state_file_cap);

    SavedLineState state;
    try {
        state.board = CoinBoard::from_saved(file["board"]);
        state.board_room_id = json_to_text(file["boardRoomId"]);
        // Taken over, not copied: a copy of a large list that runs out of memory half-way
        // cannot be given back safely.
        if (file["donors"].is_object())
            state.donors = std::move(file["donors"]);
        if (file["recentEvents"].is_array())
            state.recent_events = std::move(file["recentEvents"]);
    } catch (...) {
        release_json_in_place(file);
        throw;
    }
    return state;
}

std::string core_state_text(const CoinBoard& board, const std::string& board_room_id, const Json& donors, const Json& recent_events)
{
    std::string text = "{\"board\":";
    board.append_saved_json(text);
    text += ",\"boardRoomId\":";
    json_append_string(text, board_room_id);
    text += ",\"donors\":";
    if (donors.is_object())
        json_append(text, donors);
    else
        text += "{}";
    text += ",\"recentEvents\":";
    if (recent_events.is_array())
        json_append(text, recent_events);
    else
        text += "[]";
    text += '}';
    return text;
}
