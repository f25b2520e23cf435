#pragma once
// The line's live session: the TikTok status, the channel it follows and what the
// event intake keeps about the room. The engine holds it as a part.
#include "base/json.hpp"
#include "base/recent_map.hpp"
#include "lines/line_engine.hpp"
#include "tiktok/live_event.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// The TikTok status of a line that has not connected: the keys every reader relies on, in their order.
Json idle_tiktok_status();

struct LiveSession {
    Json tiktok = idle_tiktok_status();
    std::string channel;  // the TikTok user the line follows; empty when none
    std::uint64_t sid = 0; // the current connection generation; events of any other are dropped
    bool sim = false;      // a simulated event is being handled
    bool direct = false;   // the events come from the desktop program's capture view
    std::int64_t last_real_at = 0;          // ms of the last real viewer event
    RecentMap<std::int64_t> active_viewers; // capacity 800: last activity per viewer
};

inline LiveSession& live_session(LineEngine& engine)
{
    return engine.part<LiveSession>();
}
inline const LiveSession& live_session(const LineEngine& engine)
{
    return engine.part<LiveSession>();
}

void handle_live_event(LineEngine& engine, LiveEvent event);
void handle_social_event(LineEngine& engine, LiveEvent event);
void disconnect_live(LineEngine& engine);
// How many real viewers were active less than `window_ms` before now; 0 for a window of 0 or less.
std::size_t real_active_count(const LineEngine& engine, std::int64_t window_ms);
