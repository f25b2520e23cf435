#pragma once
#include "base/reply_slot.hpp"
#include "lines/line.hpp"

#include <boost/asio/ip/tcp.hpp>

// Serves the line's port until its stop signal fires; open connections may finish.
asio::awaitable<void> serve_line(asio::ip::tcp::acceptor listener, LineRef line, ReplyReceiver<Signal> stop);
