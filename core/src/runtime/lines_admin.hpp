#pragma once
// Adding and removing lines while the core runs (lines.add, lines.remove).
#include "lines/line_jobs.hpp"
#include "lines/line_tables.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <string>

// How long a removed line gets to acknowledge its Stop before the removal goes on.
inline constexpr std::chrono::milliseconds line_stop_wait { 5000 };

// Answers the new line's summary (null when it never answers), or an error when no
// port is left. Adds and removes run one at a time.
asio::awaitable<void> rpc_lines_add(ReplySender<RpcResult> reply);

// Answers the summaries of the remaining lines, or the reason the line stays.
asio::awaitable<void> rpc_lines_remove(std::uint32_t id, ReplySender<RpcResult> reply,
    std::chrono::milliseconds stop_wait = line_stop_wait);

// The port search of lines.add: from `first` upwards, never 0, never past 65535,
// skipping `taken` and ports that cannot be listened on.
std::expected<std::uint16_t, std::string> find_line_port(std::uint32_t first, const std::set<std::uint16_t>& taken);

// The core.json of a new line, made from line 1's settings.
Json new_line_settings(const Json& line1_settings, std::uint16_t port);

class LineWiring;
// lines.add, lines.list and lines.remove.
void add_lines_admin(LineWiring& wiring);
