#pragma once
// The games a line can open: built afresh from the disk at every call, never cached,
// so a game copied in or removed shows at the next call.
#include "base/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// games/ then data/catalog/ of the installation.
std::vector<Json> list_games();
// The same from two given folders (the installation's, or a test's).
std::vector<Json> list_games_in(const std::filesystem::path& games_dir, const std::filesystem::path& catalog_dir);

// The first entry whose id is exactly `id`.
std::optional<Json> find_game(const std::vector<Json>& games, std::string_view id);

// The list as the pages see it: without rulesFile, config and voice.
Json rpc_core_list_games();

// Three write times in ms, "rules|voice.json|game.json", "0" for a missing file.
std::string game_files_signature(const std::filesystem::path& rules_file, const std::filesystem::path& game_dir);

// The value a game's `order` sorts by: 99 for none, 0 or no number.
double game_order_value(const Json& entry);
