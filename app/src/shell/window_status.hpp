#pragma once
// What the program's own windows report to the close dialog and the error
// report: the game windows and the TikTok capture views. The program opens
// neither kind yet, so both registries are empty.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// {electron: one member per game window, chrome: the lines with a preview browser, autoOpen}
nlohmann::ordered_json game_status();
// {shown, active, blockVideo}
nlohmann::ordered_json tiktok_view_status();
// The lines that have a capture view; each is the window "tt-wv-" and the line.
std::vector<std::uint32_t> tiktok_view_lines();
// The "frame" setting as one of the three presets.
std::string current_frame_preset();
std::string frame_preset_from(const nlohmann::ordered_json& frame);
