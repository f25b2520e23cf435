#pragma once
// A running game that brings its own OmniVoice voices gets the OmniVoice server
// started, at most once a minute, while nothing else is starting or has ended it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

// The folder name of a line's running game: `game` as a text, or its `id`.
std::optional<std::string> running_game_name(const Json& item);
// The first listed game whose folder under `games` holds omni_voices.json;
// names with '/', '\' or '.' are never looked up.
std::optional<std::string> game_with_omni_voices(const std::vector<Json>& items, const std::filesystem::path& games);
// One look at the lines of a watch pass.
void auto_start_omni(const std::vector<Json>& items);
