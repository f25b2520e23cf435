#pragma once
// What a game window's browser leaves in its profile folder that the next one
// started on it reads: whether the last one ended cleanly, and which process
// holds the folder now.
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

// Records the last session as ended normally, so a browser that had to be
// killed leaves no offer to restore its pages behind. A profile without
// settings yet is left alone.
void mark_profile_ended_cleanly(const fs::path& profile);
// The process of this user that runs a browser on `profile`, or nothing.
std::optional<int> profile_holder(const fs::path& profile);
