#pragma once
// The WebSocket endpoint of a line: the upgrade checks and one session per client.
#include "lines/line.hpp"
#include "server/http_types.hpp"

#include <cstddef>
#include <cstdint>

// Incoming limits: a message of any client, any frame, and a message of a client
// that may only view (it has nothing to say that needs room).
inline constexpr std::size_t ws_message_limit = 64u * 1024 * 1024;
inline constexpr std::uint64_t ws_frame_limit = 16u * 1024 * 1024;
inline constexpr std::size_t ws_view_only_message_limit = 64u * 1024;
// What a client may have waiting to be sent before it counts as gone.
inline constexpr std::size_t ws_outbox_limit = 16u * 1024 * 1024;

// GET /ws: refuses a request that is no WebSocket upgrade, else takes the connection over.
asio::awaitable<HttpAnswer> handle_ws_upgrade(LineRef line, const HttpRequest& request);
