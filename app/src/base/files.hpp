#pragma once
// Whole-file writes, file tails and the program's clocks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

// Writes a temporary of this write's own beside the target, makes it durable and
// renames it over the target (once more after 15 ms), then makes the folder's
// entry durable; as a last resort writes the target in place. The temporary
// never stays behind, and writers of the same target never share one.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes);
// The same without the write in place: a target that cannot be replaced stays as it was.
[[nodiscard]] std::expected<void, std::string> write_file_unique(const fs::path& target, std::string_view bytes);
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
