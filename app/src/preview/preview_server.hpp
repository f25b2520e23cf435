#pragma once
// The preview server on 127.0.0.1 at a port the system picks: live pictures of
// the game windows, the speech files, the overlay's fonts, the games'
// thumbnails, and the overlay's two report routes.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

// Binds, records the preview port, starts serving and returns; a failed bind leaves no server.
asio::awaitable<void> run_preview_server();

bool is_safe_name(std::string_view name);
// Folder name → thumbnail address, games/ before data/catalog, "quill-" folders left out.
Json game_thumbs();

// The rules of a speech file name; its content type, or nothing when refused.
std::optional<std::string_view> speech_file_type(std::string_view name);
// The overlay's log text: the first 200 characters, control characters made blanks.
std::string overlay_log_text(std::string_view message);
// A decimal unsigned number with an optional leading plus; nothing otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t largest);
