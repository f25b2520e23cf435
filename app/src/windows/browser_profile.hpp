#pragma once
// What a game window's browser leaves in its profile folder that the next one
// started on it reads: its settings, whether the last one ended cleanly, and
// which process holds the folder now.
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

// Writes the settings a browser over the stream must start with into the
// profile, made or kept: no offer to translate the page, to save a password or
// to fill a form, no notification prompt, and the last session recorded as
// ended normally, so a browser that had to be killed leaves no offer to restore
// its pages behind. The rest of the profile's settings are kept.
void settle_profile_settings(const fs::path& profile);
// The process of this user that runs a browser on `profile`, or nothing.
std::optional<int> profile_holder(const fs::path& profile);
