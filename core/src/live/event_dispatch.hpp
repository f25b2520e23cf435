#pragma once
// Each event of the room handed to what handles its kind, once, and only while it
// belongs to the line's current connection.
#include "tiktok/live_event.hpp"

struct LineEngine;

// The entry for every event: the pages' writers are woken once the event is handled.
void route_live_event(LineEngine& engine, LiveEvent event);
void handle_live_event(LineEngine& engine, LiveEvent event);
void handle_social_event(LineEngine& engine, LiveEvent event);
