/*
 * Builds the description and the starting state that a game's script is given.
 */
#include "game/stage_info.hpp"

#include "base/text.hpp"
#include "game/game_file_reads.hpp"

std::string game_path_text(const std::filesystem::path& path)
{
    return to_valid_utf8(path.string());
}

Json build_stage_info(std::string_view id, const Json& entry, const std::filesystem::path& game_dir, const std::filesystem::path& data_dir)
{
    // Works on a copy, so the caller's catalogue entry keeps its rulesFile.
    Json meta = entry;
    if (meta.is_object())
        meta.erase("rulesFile");
    Json info = Json::object();
    info["id"] = std::string(id);
    info["dir"] = game_path_text(game_dir);
    info["dataDir"] = game_path_text(data_dir);
    info["meta"] = std::move(meta);
    info["stateFile"] = game_path_text(data_dir / "state.json");
    return info;
}

Json initial_script_state(const Json& default_state, const std::filesystem::path& state_file)
{
    // A default that is not an object is replaced by {}, so the saved keys have an object to lie
    // over.
    return read_saved_game_object(state_file, default_state.is_object() ? default_state : Json::object(), saved_state_file_cap);
}
