#pragma once
// Values the game window parts share: the core's list of lines as last read,
// and the port of the local preview server.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

void replace_lines_cache(std::vector<Json> items);
std::vector<Json> lines_cache_copy();
// A copy of the first cached item whose `id` is the line; {} when none is.
Json cached_line(std::uint32_t line);
// The value of a non-negative integer, or nothing.
std::optional<std::uint64_t> whole_number(const Json& value);
// The first item of `items` that is an object whose `id` is the line, or nothing.
const Json* line_item_in(const std::vector<Json>& items, std::uint32_t line);

// Set once by the preview server; 0 until then.
std::uint16_t preview_port();
void set_preview_port(std::uint16_t port);
// A random text made once per run; the overlay's reports carry it, so other pages cannot post them.
const std::string& preview_token();
