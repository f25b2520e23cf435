#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

// Opens `url` in the desktop's default browser; a failure is silently ignored.
void open_in_browser(const std::string& url);

// The profile folder of a line's preview browser: LOCALAPPDATA (or, when it is unset
// or unusable, the temporary folder) with "FernwickPreview" for line 1 and
// "FernwickPreview-N" for line N.
std::filesystem::path preview_profile_folder(std::uint32_t line_id);
