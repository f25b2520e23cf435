#pragma once
// The desktop side of fernwick.log, which the core appends to as well.
#include <nlohmann/json.hpp>

#include <string_view>

// One "[HH:MM:SS] message" line; never fails toward the caller.
void append_app_log(std::string_view message);
// "[App LỖI] " and the fault's description.
void log_app_error(std::string_view description);
// {size, text}: the log's length and its last 96 KiB.
nlohmann::ordered_json read_log();
