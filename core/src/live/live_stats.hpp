#pragma once
// What the line counts of its live connection, for the debug report: the events by
// kind, the comments the filter blocked, the recent connection errors and when the
// next attempt is planned. The event intake and the connection code keep it; the
// engine holds it as a part.
#include "lines/line_engine.hpp"

#include <cstdint>
#include <deque>
#include <string>

inline constexpr std::size_t live_error_limit = 10;

struct LiveStats {
    std::deque<std::string> errors; // newest first, at most live_error_limit
    std::uint64_t chat = 0;
    std::uint64_t member = 0;
    std::uint64_t like = 0;
    std::uint64_t gift = 0;
    std::uint64_t social = 0; // every other kind of event
    std::uint64_t blocked = 0; // comments the text filter blocked
    std::int64_t last_event_at = 0;   // ms of the last counted event
    std::int64_t next_attempt_at = 0; // ms of the planned connection attempt; 0 when none
};

inline LiveStats& live_stats(LineEngine& engine)
{
    return engine.part<LiveStats>();
}
inline const LiveStats& live_stats(const LineEngine& engine)
{
    return engine.part<LiveStats>();
}

// Puts a connection error at the front, keeping the newest ten.
inline void note_live_error(LineEngine& engine, std::string text)
{
    auto& errors = live_stats(engine).errors;
    errors.push_front(std::move(text));
    while (errors.size() > live_error_limit)
        errors.pop_back();
}
