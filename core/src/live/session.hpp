#pragma once
#include "tiktok/live_event.hpp"
struct LineEngine;
void handle_live_event(LineEngine& engine, LiveEvent event);
void handle_social_event(LineEngine& engine, LiveEvent event);
void disconnect_live(LineEngine& engine);
// The periodic work of the line loop: auto-simulation, watchdog, labels.
void line_tick(LineEngine& engine);
