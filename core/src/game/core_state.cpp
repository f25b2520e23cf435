#include "game/core_state.hpp"

#include "game/game_file_reads.hpp"

SavedLineState read_core_state(const std::filesystem::path& path)
{
    Json defaults = Json::object();
    defaults["board"] = Json::object();
    defaults["boardRoomId"] = "";
    defaults["donors"] = Json::object();
    defaults["recentEvents"] = Json::array();
    auto file = read_saved_game_object(path, std::move(defaults), saved_state_file_cap);

    SavedLineState state;
    state.board = CoinBoard::from_saved(file["board"]);
    state.board_room_id = json_to_text(file["boardRoomId"]);
    if (file["donors"].is_object())
        state.donors = file["donors"];
    if (file["recentEvents"].is_array())
        state.recent_events = file["recentEvents"];
    return state;
}

std::string core_state_text(const CoinBoard& board, const std::string& board_room_id, const Json& donors, const Json& recent_events)
{
    Json saved = Json::object();
    saved["board"] = board.saved_json();
    saved["boardRoomId"] = board_room_id;
    saved["donors"] = donors.is_object() ? donors : Json::object();
    saved["recentEvents"] = recent_events.is_array() ? recent_events : Json::array();
    return json_dump(saved);
}
