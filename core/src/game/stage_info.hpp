#pragma once
// What the script layer is told about a game it stages, and the state it starts with.
#include "base/json.hpp"

#include <filesystem>
#include <string_view>

// {id, dir, dataDir, meta (the entry without rulesFile), stateFile}.
Json build_stage_info(std::string_view id, const Json& entry, const std::filesystem::path& game_dir, const std::filesystem::path& data_dir);

// The rules' defaultState (an object, else {}) with the top-level keys of state.json laid over it.
Json initial_script_state(const Json& default_state, const std::filesystem::path& state_file);

// The path as text, invalid characters replaced.
std::string game_path_text(const std::filesystem::path& path);
