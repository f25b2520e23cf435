#pragma once
// Connection errors and resets, at the "debug" level of the log (see debug_logging).
#include "base/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <string_view>
#include <utility>

// An ending the peer or we asked for: end of stream, a WebSocket close, our own cancel
// or close. Such an ending is no error and leaves no line even in the debug log.
inline bool is_orderly_end(const boost::system::error_code& error)
{
    namespace beast = boost::beast;
    return error == boost::asio::error::eof || error == boost::asio::error::operation_aborted
        || error == boost::asio::error::bad_descriptor || error == beast::http::error::end_of_stream
        || error == beast::websocket::error::closed;
}

// "{what}: {the error's text}" at the debug level, unless the error is an orderly end.
// `what` is only formatted while debug logging is on.
template<class... Args>
void log_connection_error(const boost::system::error_code& error, fmt::format_string<Args...> what, Args&&... args)
{
    if (!error || !debug_logging() || is_orderly_end(error))
        return;
    log_line("debug", fmt::format("{}: {}", fmt::format(what, std::forward<Args>(args)...), error.message()));
}
