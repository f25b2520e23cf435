#pragma once
// The streamer's choices for the game windows: the frame preset of all of them
// and, per line, whether its window sits on the screen.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

using Json = nlohmann::ordered_json;

asio::awaitable<Json> frame_info();
// Stores a known preset and re-opens the windows of lines that run a game; {ok: false, …} otherwise.
asio::awaitable<Json> frame_set(std::string preset);
// A changed choice rebuilds the line's window on the display it now belongs to.
asio::awaitable<bool> set_live_shown(std::uint32_t line, bool shown);
