#pragma once
#include "lines/line.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <expected>

// Binds the line's port on every interface and starts its web server.
// Gives false after logging why the port could not be bound.
asio::awaitable<bool> start_line_server(LineRef line);

// A listener on 0.0.0.0 and `port`, made the way every line binds.
std::expected<asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(asio::io_context& context, std::uint16_t port);
