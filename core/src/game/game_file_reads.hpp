#pragma once
// Reads of the small JSON files of a game and of its data folder. A game folder is
// anybody's to fill, so every read takes regular files only, never blocks on a fifo
// or a device, and treats a file over its cap as unreadable.
#include "base/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

inline constexpr std::size_t manifest_file_cap = 1 << 20;        // game.json, voice.json, config.json, music-cfg.json
inline constexpr std::size_t saved_state_file_cap = 32u << 20;   // state.json

// The whole file when it is a regular file of at most `cap` bytes.
std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap);

// read_json_file with those limits: nothing when missing, of another kind, too big, not UTF-8 or not JSON.
std::optional<Json> read_game_json_file(const std::filesystem::path& path, std::size_t cap = manifest_file_cap);

// read_json_object_file with those limits: the file's top-level keys laid over `defaults`.
Json read_game_json_object(const std::filesystem::path& path, Json defaults, std::size_t cap = manifest_file_cap);

// read_game_json_object for a file the core wrote into a game's data folder (state.json,
// core-state.json, config.json): one that is there but cannot be read is kept beside itself
// first, since the game's next save replaces it.
Json read_saved_game_object(const std::filesystem::path& path, Json defaults, std::size_t cap = manifest_file_cap);

// True when something exists at the path, following links.
bool path_exists(const std::filesystem::path& path);
