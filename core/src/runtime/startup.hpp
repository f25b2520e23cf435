#pragma once
// The core's start-up body and the pieces of it that tests drive directly.
#include "base/json.hpp"
#include "base/task.hpp"
#include "lines/line.hpp"
#include "runtime/core_settings.hpp"

#include <chrono>
#include <string>
#include <vector>

asio::awaitable<void> core_startup();

// The rows of the console banner for line 1's port and the further lines; the row on closing
// the console window only when there is one.
std::vector<std::string> console_banner(std::uint16_t line1_port, const std::vector<LineRef>& lines, bool console_window);

// Sends Stop to each line in turn and waits up to `per_line` for its acknowledgement.
asio::awaitable<void> stop_lines(const std::vector<LineRef>& lines, std::chrono::milliseconds per_line);

// Whether NO_BROWSER counts as set: any value, empty included, that is valid UTF-8.
bool no_browser_set();

// Creates and registers the acceptable elements of a parsed lines.json; a line whose
// thread cannot start is logged and left out.
void create_lines_from_list(const Json& list, const LineSettings& settings);
