#pragma once
// The core's own preview browsers (a line's game page in a browser in app
// mode, with a profile folder per line): which lines have one open, and ending
// the browsers of one line. Found through /proc, among this user's processes.
#include "base/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

struct PreviewProcess {
    std::uint32_t line = 0;
    int pid = 0;
};

// The line a command line's profile marker names (1 without digits or when they do not fit), or nothing.
std::optional<std::uint32_t> preview_line_of(std::string_view command_line);
// Whether the lower-cased command line holds the line's kill prefix, ended by
// the end, a blank, a quote, a slash or a backslash.
bool is_preview_of_line(std::string_view command_line, std::uint32_t line, const fs::path& profiles);
// Where the core keeps the preview profiles ($XDG_STATE_HOME/fernwick, else ~/.local/state/fernwick).
fs::path preview_profiles_folder();
// Whether an executable name is one the core starts its previews with.
bool is_preview_browser_name(std::string_view name);

// Blocking: every preview browser process of this user with its line.
std::vector<PreviewProcess> scan_preview_processes();
// Blocking: ends each of this user's preview browser processes of the line.
void kill_preview_processes(std::uint32_t line);
// Scans on the blocking pool, stores the distinct lines with the time, and answers them.
asio::awaitable<std::vector<std::uint32_t>> list_preview_lines();
// The lines of the last scan and its time in ms since 1970 (0 before the first).
std::pair<std::vector<std::uint32_t>, std::int64_t> stored_preview_lines();
