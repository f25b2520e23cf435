#pragma once
// One viewer's sound: joins the line's running capture or starts one, announces
// the rate, then sends every chunk as one binary message until the viewer
// leaves or the capture ends. A capture that cannot start is told in one message.
#include "remote/remote_socket.hpp"

#include <cstdint>
#include <memory>
#include <string>

// `slot` is the viewer's place under the line's cap, held to the end.
asio::awaitable<void> stream_line_audio(std::shared_ptr<RemoteSocket> ws, std::uint32_t line, std::string source,
                                        std::shared_ptr<void> slot);
