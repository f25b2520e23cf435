#pragma once
// The part of a request path below a static folder, as a path that stays inside it.
#include <filesystem>
#include <optional>
#include <string_view>

// A relative path taken apart the way the static-file service does it: decoded, split
// at "/" and "\", refused (nothing) for parent-folder, root or drive parts, NUL bytes
// and bytes that are not UTF-8.
std::optional<std::filesystem::path> safe_relative_path(std::string_view below);
