#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// The whole content of a small file; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The rest of an open file; nothing on a read error or past `most` bytes.
std::optional<std::string> read_bounded(int fd, std::size_t most);

// The whole content of a regular file of at most `most` bytes, read without waiting:
// a pipe, a device or a folder in its place gives nothing instead of holding up the reader.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t most);
