#pragma once
#include <filesystem>
#include <optional>

// Full path of the running executable, when the system can tell it.
std::optional<std::filesystem::path> own_executable_path();
