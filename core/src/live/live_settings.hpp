#pragma once
// The live session's long waits. Tests shorten them through the environment or give a
// line its own; the defaults are for real use.
#include "tiktok/webcast_settings.hpp"

#include <chrono>

struct LineEngine;

struct LiveSettings {
    std::chrono::milliseconds checks_interval { 30'000 };   // the watchdog and the status line
    std::chrono::milliseconds watchdog_silence { 120'000 }; // a connected room this quiet is reconnected
    std::chrono::milliseconds direct_wait { 12'000 };       // a capture that has not entered the room by then
    std::chrono::milliseconds desktop_presence { 8'000 };   // the desktop program counts as present this long
};

// The defaults, with FW_LIVE_CHECKS_MS, FW_LIVE_WATCHDOG_MS, FW_LIVE_DIRECT_WAIT_MS and
// FW_LIVE_DESKTOP_MS laid over them when set.
LiveSettings read_live_settings();

// The values the line was started with; the defaults for an engine that was given none.
LiveSettings& live_settings(LineEngine& engine);
const LiveSettings& live_settings(const LineEngine& engine);
// Where the line's TikTok client connects, and its waits.
WebcastSettings& webcast_settings(LineEngine& engine);
const WebcastSettings& webcast_settings(const LineEngine& engine);
