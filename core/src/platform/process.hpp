#pragma once
#include <filesystem>
#include <string>
#include <vector>

// Starts `program` with `arguments` in `folder`, inheriting environment and
// standard streams, without waiting. The child is reaped in the background so
// that it never lingers as a zombie. Gives false when it could not be started.
bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& folder = {});

// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);
