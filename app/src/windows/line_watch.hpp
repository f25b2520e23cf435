#pragma once
// The watch that makes the game windows follow the core's lines, and the two
// status replies about the windows.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <vector>

using Json = nlohmann::ordered_json;

// Whether a line without a window gets one: its `autoOpen` member when it is a
// boolean (on otherwise), not a "source" output, no preview browser of its own.
bool auto_open_on(const Json& auto_open, std::uint32_t line);
bool should_open_window(const Json& item, const Json& auto_open, const std::vector<std::uint32_t>& preview_lines);

// What the watch asks of the parts above it; each does nothing until the setup fills it.
struct LineWatchHooks {
    // The lines whose preview browser runs, scanned again when the last scan is old.
    std::function<asio::awaitable<std::vector<std::uint32_t>>()> preview_lines;
    // The lines of the last scan, without scanning.
    std::function<std::vector<std::uint32_t>()> stored_preview_lines;
    // Runs each time a new copy of the core's lines has been stored.
    std::function<void()> lines_stored;
};
void set_line_watch_hooks(LineWatchHooks hooks);

asio::awaitable<void> watch_lines();
// One pass; false when the core was not asked or did not answer.
asio::awaitable<bool> watch_lines_pass();
asio::awaitable<Json> game_status();
Json preview_url(std::uint32_t line);
