#pragma once
// Unpacking a verified update package. Only plain files and folders whose names
// stay inside the target are taken; anything else refuses the whole package.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

// Why an entry name is refused, or nothing when it is fine: absolute, with a
// ".." part, empty, or holding a control character.
std::optional<std::string> refused_entry_name(std::string_view name);
// Unpacks the ZIP `archive` into the folder `into` (created); at most `max_bytes` of file data.
std::expected<void, std::string> unpack_package(const fs::path& archive, const fs::path& into, std::uint64_t max_bytes);
// `folder` when it holds a file (not a folder) `exe_name`, else the first folder directly in it that does.
std::optional<fs::path> find_package_root(const fs::path& folder, const std::string& exe_name);
