#pragma once
// Game events: what a line's rules emit becomes one event that every page of the
// line receives with a fresh snapshot. The reading rules decide here whether the
// event's ttsText is read aloud on stream.
#include "base/json.hpp"

#include <string>
#include <string_view>

struct LineEngine;

inline constexpr std::size_t recent_events_limit = 35;

// Builds the event, applies the reading rules, keeps its short entry among the recent
// events, asks for core-state.json to be saved and broadcasts live.event. Never fails.
Json emit_game_event(LineEngine& engine, std::string_view type, const Json& data, const Json& opts);

// The params text of live.event, {event, state}, added to the end of `out`; the state
// is the line's snapshot as it is now.
void append_event_params_text(std::string& out, const Json& event, LineEngine& engine);

// The ids and times of events: "evt_<ms>_<4 characters>" and RFC 3339 UTC with milliseconds.
std::string game_event_id(std::int64_t ms);
std::string utc_timestamp_text(std::int64_t ms);
