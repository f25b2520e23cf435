#pragma once
// One way out for every message of the core: the console (warnings on stderr)
// and, once it is open, the shared fernwick.log.
#include <filesystem>
#include <string_view>

// Exactly "warn" is a warning; exactly "debug" is written only while debug logging is
// on; every other level is ordinary output.
void log_line(std::string_view level, std::string_view message);

// Connection errors and resets are common on a streamer's network and mostly harmless,
// so they are logged at the "debug" level, off unless FW_LOG_DEBUG is set at start.
// Callers that would build a costly text check debug_logging() first.
void set_debug_logging(bool on);
bool debug_logging();

// Removes an over-large fernwick.log in `data`, opens it for appending and writes the run header.
void open_log_file(const std::filesystem::path& data);

// The fixed word shown in the banner and the log header.
inline constexpr std::string_view build_tag = "Linux";
