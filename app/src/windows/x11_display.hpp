#pragma once
// What the game windows need of an X display: its monitors with work area and
// scale, and a window found by its class made to let all input through. Each
// call opens its own short connection.
#include "windows/browser_process.hpp"

#include <cstdint>
#include <optional>
#include <vector>

struct Monitor {
    std::int32_t x = 0, y = 0;
    std::int32_t width = 0, height = 0;
    std::int32_t work_x = 0, work_y = 0;
    std::int32_t work_width = 0, work_height = 0;
    double scale = 1.0;
    bool primary = false;
};

// Nothing when the display cannot be opened.
std::optional<std::vector<Monitor>> list_monitors(const XDisplayPlace& place);
// The scale of "Xft.dpi: N" in a resource text (N / 96), 1.0 without one.
double scale_from_resources(std::string_view resources);
// Empties the input shape of every top-level window of that class.
bool make_click_through(const XDisplayPlace& place, const std::string& window_class);
// Asks the window manager to draw no frame around the windows of that class.
bool make_borderless(const XDisplayPlace& place, const std::string& window_class);
// The largest window of that class (viewable ones first), or nothing.
std::optional<unsigned long> find_window_of_class(const XDisplayPlace& place, const std::string& window_class);
// A connection of the caller's own (closed with XCloseDisplay), or null. A lost
// display fails the calls on it and ends nothing else.
struct _XDisplay;
_XDisplay* open_x_display(const XDisplayPlace& place);
// Maps the windows of that class (a window the user minimised comes back).
bool raise_windows(const XDisplayPlace& place, const std::string& window_class);
