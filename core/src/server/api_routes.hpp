#pragma once
// The read-only endpoints beside JSON-RPC: the line state, the debug report, the
// music status and game thumbnails.
#include "lines/line.hpp"
#include "server/http_types.hpp"

#include <filesystem>

asio::awaitable<HttpAnswer> handle_api_state(LineRef line);
asio::awaitable<HttpAnswer> handle_api_debug(LineRef line);
asio::awaitable<HttpAnswer> handle_api_music(LineRef line);

// A thumbnail bigger than this is as unreadable as a missing one.
inline constexpr std::size_t thumbnail_cap = 8u << 20;

// `games` and `catalog` are the two folders searched in that order.
asio::awaitable<HttpAnswer> handle_api_thumb(std::string id, std::filesystem::path games, std::filesystem::path catalog);

// Ids that name one folder and nothing else: 1 to 41 bytes of a-z, 0-9, "-" and "_",
// not starting with "-" or "_".
bool is_thumbnail_id(std::string_view id);
