#pragma once
// One way out for every message of the core: the console (warnings on stderr)
// and, once it is open, the shared fernwick.log.
#include <filesystem>
#include <string_view>

// Exactly "warn" is a warning; every other level is ordinary output.
void log_line(std::string_view level, std::string_view message);

// Removes an over-large fernwick.log in `data`, opens it for appending and writes the run header.
void open_log_file(const std::filesystem::path& data);

// The fixed word shown in the banner and the log header.
inline constexpr std::string_view build_tag = "Linux";
