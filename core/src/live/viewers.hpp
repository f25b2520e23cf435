#pragma once
// The small pieces every handler of a live event shares: how a viewer is keyed and
// handed to the game, the event counters and real activity. Line thread only.
#include "base/json.hpp"
#include "tiktok/live_event.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct LineEngine;

inline constexpr std::size_t viewer_key_length = 40; // characters

// The first 40 characters of the uniqueId, or of the nickname when the uniqueId is empty.
std::string viewer_key(const EventUser& user);
std::string viewer_key(std::string_view unique_id, std::string_view name);

// {user, uniqueId, avatar, key}, and the one extra member when given.
Json event_user_json(const LineEngine& engine, const EventUser& user, std::optional<std::pair<std::string, Json>> extra = std::nullopt);

// "chat", "member", "like", "gift"; anything else counts as "social".
void count_event_kind(LineEngine& engine, std::string_view kind);
void mark_real_viewer(LineEngine& engine, const std::string& key);
// How many real viewers were active less than `window_ms` before now; 0 for a window of 0 or less.
std::size_t real_active_count(const LineEngine& engine, std::int64_t window_ms);

// A viewer's text as a log line may carry it: control characters become blanks, so a
// name cannot start a line of its own or hide what follows.
std::string log_safe(std::string_view text);
