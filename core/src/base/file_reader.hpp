#pragma once
#include <filesystem>
#include <optional>
#include <string>

// The whole content of a small file; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
