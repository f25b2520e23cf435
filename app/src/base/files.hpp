#pragma once
// Whole-file writes, file tails and the program's clocks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

// Writes beside the target under its name plus ".tmp", then renames it over the
// target (once more after 15 ms); as a last resort writes the target in place.
std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes);
// The same through a temporary file of a name no other writer uses, for files
// that several tasks may write at once; the temporary never stays behind.
std::expected<void, std::string> write_file_unique(const fs::path& target, std::string_view bytes);
// The last `max_bytes` of a file as UTF-8 text with invalid sequences replaced.
std::string read_file_tail(const fs::path& path, std::uint64_t max_bytes);
// Whole file as bytes; nothing when it cannot be read.
std::expected<std::string, std::string> read_whole_file(const fs::path& path);

std::int64_t now_ms();
// "%Y-%m-%d_%H%M" in local time, for default file names.
std::string file_timestamp();
std::string local_time_text(const char* format);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string valid_utf8(std::string_view bytes);
