#pragma once
#include "lines/line.hpp"

// Binds the line's port on every interface and starts its web server.
// Gives false after logging why the port could not be bound.
asio::awaitable<bool> start_line_server(LineRef line);
