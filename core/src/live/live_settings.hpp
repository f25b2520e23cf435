#pragma once
// The live session's long waits. Tests shorten them through the environment; the
// defaults are for real use.
#include <chrono>

struct LiveSettings {
    std::chrono::milliseconds checks_interval { 30'000 };   // the watchdog and the status line
    std::chrono::milliseconds watchdog_silence { 120'000 }; // a connected room this quiet is reconnected
    std::chrono::milliseconds direct_wait { 12'000 };       // a capture that has not entered the room by then
    std::chrono::milliseconds desktop_presence { 8'000 };   // the desktop program counts as present this long
};

// The defaults, with FW_LIVE_CHECKS_MS, FW_LIVE_WATCHDOG_MS, FW_LIVE_DIRECT_WAIT_MS and
// FW_LIVE_DESKTOP_MS laid over them when set. Read once.
const LiveSettings& live_settings();
