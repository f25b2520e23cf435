#pragma once
// What the TikTok capture views report to the close dialog and the error
// report. The program opens none yet, so the registry is empty.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// {shown, active, blockVideo}
nlohmann::ordered_json tiktok_view_status();
// The lines that have a capture view; each is the window "tt-wv-" and the line.
std::vector<std::uint32_t> tiktok_view_lines();
