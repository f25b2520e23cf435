#pragma once
// The process-wide table of gift id -> name and diamond value, shared by every line.
// It starts with ten well-known gifts and learns from gift lists and complete gift messages.
#include "base/json.hpp"
#include "tiktok/webcast_proto.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct GiftInfo {
    std::string name;            // never empty
    std::int32_t diamond_count;  // always above 0
};

// Outside input feeds the table, so it has a bound: past it, ids not yet known are not
// added (known ones are still updated). TikTok's whole catalogue is far smaller.
inline constexpr std::size_t gift_table_limit = 20000;
inline constexpr std::size_t gift_name_limit = 256; // bytes

struct GiftTable {
    std::mutex lock;
    std::unordered_map<std::int64_t, GiftInfo> entries;
};

// Created with the built-in gifts on first use; lives until the process ends.
GiftTable& gift_table();

// Reads the gift entries of a `live.wvGifts` `data` value (data.gifts and data.pages[].gifts).
void parse_gift_list(const Json& value);

// Completes a decoded gift from the table, or teaches the table a complete one.
webcast::Gift fill_gift_details(std::int64_t gift_id, webcast::Gift gift);

// For tests and diagnostics: the entry for one id.
std::optional<GiftInfo> find_gift(std::int64_t id);
