#pragma once
// The desktop side of fernwick.log, which the core appends to as well.
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <string_view>

// One "[HH:MM:SS] message" line; never fails toward the caller.
void append_app_log(std::string_view message);
// "[App LỖI] " and the fault's description.
void log_app_error(std::string_view description);
// Connection errors and resets of the program's servers are common on a home network and
// mostly harmless: "{what}: {the error's text}" is written only while debug logging is on
// (FW_LOG_DEBUG at start), and an orderly end (end of stream, a close, our own cancel)
// never. A peer can repeat its error as fast as it reconnects, so these lines have a
// budget a minute; what goes over it is counted and told with the next line.
void set_app_debug_logging(bool on);
void log_app_connection_error(const boost::system::error_code& error, std::string_view what);
// {size, text}: the log's length and its last 96 KiB.
nlohmann::ordered_json read_log();
