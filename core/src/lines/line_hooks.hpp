#pragma once
// What the subsystems below the line commands ask of them: telling the line's pages.
// runtime/line_wiring.cpp fills these in the line's wiring; an engine without them
// does nothing.
#include "base/json.hpp"

#include <string_view>

struct LineEngine;

struct LineHooks {
    // A notification to every WebSocket client of the line.
    void (*notify)(LineEngine& engine, std::string_view method, const Json& params) = nullptr;
    // A fresh live.state to every client, and the line's status published.
    void (*push_state)(LineEngine& engine) = nullptr;
    // The line's state snapshot.
    Json (*snapshot)(LineEngine& engine) = nullptr;
    // The line's status and summary published for other threads, without a broadcast.
    void (*publish_status)(LineEngine& engine) = nullptr;
    // The game's life cycle tells the live session: simulation on or off (cleared when
    // `arm` is false), and changed voice settings.
    void (*auto_sim)(LineEngine& engine, bool arm) = nullptr;
    void (*voice_settings_changed)(LineEngine& engine) = nullptr;
};

void notify_line(LineEngine& engine, std::string_view method, const Json& params);
void push_line_state_from_below(LineEngine& engine);
Json line_state_snapshot(LineEngine& engine);
void publish_line_status_from_below(LineEngine& engine);
