#pragma once
// What decides whether a viewer's text is read aloud on a line: the voice settings of
// the game, the gift-only mode of a crowded room and the reading times of the rate
// rules. The engine holds the state as a part.
#include "base/json.hpp"
#include "base/recent_map.hpp"
#include "lines/line_engine.hpp"

#include <cstdint>
#include <string_view>

inline constexpr std::size_t comment_read_times_limit = 1500;

struct VoiceGate {
    bool gifts_only = false;                   // shown to pages as ttsStrict
    RecentMap<std::int64_t> comment_read_times; // speaker key -> ms its text was last let through
    std::int64_t last_comment_read_at = 0;      // ms any text was last let through
};

inline VoiceGate& voice_gate(LineEngine& engine)
{
    return engine.part<VoiceGate>();
}

// The game's "voice.<name>" value, else its game.json voice section, else the built-in default.
Json read_voice_setting(const LineEngine& engine, std::string_view name);

// Re-reads the viewer count against crowdOnlyGifts and gives whether gift-only reading is in force.
bool update_crowd_only_gifts(LineEngine& engine);
