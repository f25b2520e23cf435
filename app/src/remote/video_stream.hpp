#pragma once
// The picture of a line's game window as a motion-JPEG stream, one part per frame.
#include "remote/remote_socket.hpp"

#include <cstdint>

// 404 when the line has no game window; otherwise the stream until the capture
// ends or the viewer goes. True when the connection may serve another request.
asio::awaitable<bool> serve_remote_video(beast::tcp_stream& stream, unsigned version, std::uint32_t line, std::uint32_t width);
