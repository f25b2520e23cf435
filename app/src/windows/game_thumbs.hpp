#pragma once
// The thumbnails of the installed games as addresses on the preview server,
// each carrying its picture's modification time so a changed picture gets a
// new address.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

using Json = nlohmann::ordered_json;

// Not empty, and only ASCII letters, digits, '-' and '_'.
bool is_safe_name(std::string_view name);
// {game id: "http://127.0.0.1:{preview port}/thumb/{id}?v={seconds}"} from the
// `games` folder of the installation, then the data folder's `catalog`.
Json game_thumbs();
// The same over two given folders, with a given port.
Json game_thumbs_in(const std::filesystem::path& games, const std::filesystem::path& catalog, std::uint16_t port);
