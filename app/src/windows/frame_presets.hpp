#pragma once
// The three frame sizes of the game windows and where a window of a line goes.
#include "windows/x11_display.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

using Json = nlohmann::ordered_json;

struct WindowPlacement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1.0;
};

// The preset a stored `frame` value stands for; "1280x720" counts as "1920x1080".
std::string frame_preset_of(const Json& stored);
std::string current_frame_preset();
std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_preset_size(const std::string& preset);
// {ok, frame, size, scale} with the given scale of the primary monitor.
Json frame_info_for(const std::string& preset, std::optional<double> scale);

bool is_live_shown(std::uint32_t line);
void store_live_shown(std::uint32_t line, bool shown);
void store_auto_open(std::uint32_t line, bool on);

// Shown windows from the primary work area's corner, 40 px further right per
// line; hidden ones in a row past the right edge of the rightmost monitor.
WindowPlacement place_window(const std::vector<Monitor>& monitors, bool shown, std::uint32_t line, std::uint32_t width);
