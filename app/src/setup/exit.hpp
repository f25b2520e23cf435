#pragma once
// How the program ends: the close dialog of the main window, the one exit
// clean-up, and the quit after an update was launched.
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

// The close dialog's three buttons, in the order yes, no, cancel.
inline constexpr const char* close_keep_core_label = "Đóng app, lõi chạy ngầm";
inline constexpr const char* close_everything_label = "Tắt hết Fernwick";
inline constexpr const char* close_minimise_label = "Thu nhỏ (game vẫn chạy)";

// True when the lines.list answer has a line whose `connected` is JSON true.
bool any_line_live(const std::expected<nlohmann::ordered_json, std::string>& lines);
std::string close_dialog_text(bool live, bool windows, bool capturing);

// Asks what to do and does it; started for every close request of the main window.
boost::asio::awaitable<void> handle_close_request(App& app);
// Marks the program as ending, closes its windows, ends its helper programs,
// asks the loop to end, and makes sure the process is gone 2.5 s later.
boost::asio::awaitable<void> kill_child_processes(App& app);
// After the update script was launched: stops the core, then the clean-up.
boost::asio::awaitable<void> quit_app(App& app);
