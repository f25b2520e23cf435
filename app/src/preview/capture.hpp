#pragma once
// Live pictures of a game window: one capture session per window, mode and
// width, each on its own thread with its own X connection, encoding JPEG frames
// that every reader of the session shares. A session starts with its first
// reader and ends by itself when no reader is left or the window is gone.
#include "base/runtime.hpp"
#include "preview/frame_broadcast.hpp"
#include "windows/browser_process.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The reader's wish about the halving path: automatic, halving asked for, box filter asked for.
enum class CaptureMode : std::uint8_t { automatic = 0, halving = 1, box_filter = 2 };

// The native handle of a window: the X window on its display.
struct CaptureWindow {
    XDisplayPlace place;
    unsigned long xid = 0;
    // The page's size inside the browser's window (its bottom-left part); 0 takes the whole window.
    std::uint32_t page_width = 0;
    std::uint32_t page_height = 0;
};

// The window of a line's game window, or nothing when the line has none or it cannot be found. Blocking.
std::optional<CaptureWindow> game_window_capture_target(std::uint32_t line);

// A new subscription to the session of that key, started when none runs. A
// width is rounded to one of a few values, and a window has at most a few
// sessions: past that cap the reader shares the window's most recent session.
FrameSubscription start_capture_session(const CaptureWindow& window, CaptureMode mode,
                                        std::optional<std::uint32_t> width);

// Ends every session and waits up to `patience` for their threads, so no
// connection is left on a display that is about to end; no session starts
// afterwards. False when one was still running at the end. Blocking.
bool stop_all_captures(std::chrono::milliseconds patience);

// The width a requested one is served at (one of a few steps).
std::uint32_t rounded_capture_width(std::uint32_t width);
