#pragma once
// The last moments of a connection that we end while the client may still be sending.
#include "base/task.hpp"

#include <boost/asio/ip/tcp.hpp>

// Reads what the client still sends (a refused body, the rest of a frame over its limit)
// for a moment after our side is shut, so that closing with unread bytes does not reset
// the connection before the client has read our last answer.
asio::awaitable<void> linger_and_drain(asio::ip::tcp::socket& socket);
