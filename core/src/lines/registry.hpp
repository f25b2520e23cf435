#pragma once
// The process-wide list of running lines, ordered by id, and lines.json.
#include "lines/line.hpp"

#include <expected>
#include <mutex>
#include <vector>

void register_line(LineRef line);
LineRef get_line(std::uint32_t id);
std::vector<LineRef> list_lines();
// Takes a line out of the registry; gives the record when it was there.
LineRef unregister_line(std::uint32_t id);

// Refuses a TikTok channel that another line already holds.
std::expected<void, std::string> ensure_channel_free(std::string_view channel, std::uint32_t asking_line);

Json list_line_summaries();

// Rewrites lines.json from the registry; a failure is logged.
void save_lines_json();
// The text save_lines_json writes for a given set of lines (line 1 left out).
std::string lines_json_text(const std::vector<LineRef>& lines);

std::uint16_t line1_port();

// The registry mutex, for the one caller that must compute a new id under it.
std::mutex& registry_mutex();
