#pragma once
#include "tiktok/live_event.hpp"

#include <cstddef>
#include <cstdint>
struct LineEngine;
void handle_live_event(LineEngine& engine, LiveEvent event);
void handle_social_event(LineEngine& engine, LiveEvent event);
void disconnect_live(LineEngine& engine);
// The periodic work of the line loop: auto-simulation, watchdog, labels.
void line_tick(LineEngine& engine);
// How many real viewers were active less than `window_ms` before now; 0 for a window of 0 or less.
std::size_t real_active_count(const LineEngine& engine, std::int64_t window_ms);
