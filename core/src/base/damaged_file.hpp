#pragma once
// A stored file that exists but cannot be read back is the user's data all the same: the
// next save would overwrite it with defaults. It is kept beside itself first, under a name
// that says so, and one log line names both, so that nothing is lost without a trace.
#include <filesystem>
#include <optional>
#include <string_view>

// Copies `path` to "<path>.hong-<local time>" (a counter is added when that name is taken)
// and logs a warning under `tag` ("[Line]", "[Game]" …) naming the file and its copy.
// The copy's path, or nothing (also logged) when it could not be made.
std::optional<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path, std::string_view tag);
