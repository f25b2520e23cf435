#include "live/session.hpp"

#include "base/json.hpp"
#include "game/lifecycle.hpp"
#include "script/line_engine.hpp"

// The live session is built later; events reaching a line before then are dropped.
void handle_live_event(LineEngine&, LiveEvent) { }
void handle_social_event(LineEngine&, LiveEvent) { }
void disconnect_live(LineEngine&) { }
void line_tick(LineEngine& engine)
{
    // The live session's own steps (auto-simulation, watchdog, labels) come with it.
    game_tick(engine);
}

std::size_t real_active_count(const LineEngine& engine, std::int64_t window_ms)
{
    if (window_ms <= 0)
        return 0;
    auto now = now_ms();
    std::size_t count = 0;
    for (auto const& [key, at] : engine.active_viewers.entries())
        if (now - at < window_ms)
            ++count;
    return count;
}
