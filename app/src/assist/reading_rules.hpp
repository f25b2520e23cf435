#pragma once
// What the assistant does with one live event of a line: count it in the fan
// book, and when reading is on, decide whether and how it is read aloud.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

void process_live_event(const nlohmann::ordered_json& line, const nlohmann::ordered_json& event);
std::string reader_template(const nlohmann::ordered_json& reader, std::string_view kind);
bool contains_banned_word(const std::vector<std::string>& banned, std::string_view text);
// Short replies that viewers type to play a game.
bool is_game_reply(std::string_view comment);
