#pragma once
// The core's administration page of a line in a window of its own. Every call
// opens a new window, labelled "admin-" and the time in milliseconds.
#include "base/runtime.hpp"

#include <cstdint>
#include <string>

std::string admin_window_address(std::uint16_t port);
// A failure to make the window is ignored.
asio::awaitable<void> open_admin_window(std::uint16_t port);
