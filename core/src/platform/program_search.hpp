#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

// The first executable file named `name` in the folders of PATH (absolute folders only).
std::optional<std::filesystem::path> find_on_path(std::string_view name);
