#pragma once
// The remote viewing server: another machine on the local network opens a
// line's viewer page and gets the game window's picture and sound. It listens
// on all interfaces, port 3090 (FW_REMOTE_PORT; 0 for none), behind the view-key guard.
#include "base/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// Binds, logs and starts serving; returns without waiting for the serving task.
asio::awaitable<void> run_remote_server();

// "+007" is 7; signs, other characters and values past 32 bits are not line ids.
std::optional<std::uint32_t> parse_line_id(std::string_view text);
// The picture width a query asks for: `w` bounded to 240..1920, else 1080.
std::uint32_t remote_picture_width(std::string_view query);
// The viewer page of a line.
std::string remote_viewer_page(std::uint32_t line);
