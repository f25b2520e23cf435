/*
 * Talks to an X display over short connections of its own to read the monitors and to find, raise
 * or restyle windows by their class. Each public function that takes a display place locks the
 * mutex, opens a connection, does its work and closes it again; one instead hands the open
 * connection to its caller. Opening also installs the handlers that keep a lost connection from
 * ending the process. Callers name windows by class, so no window id has to be kept between calls.
 */
#include "windows/x11_display.hpp"

#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace {

// Xlib reads the cookie through process-wide state; one connection opens at a time.
std::mutex x11_mutex;

// A connection of ours that loses its display (the private display ends with
// the program, or a display goes away) fails only the calls made on it: the
// toolkit's handler and Xlib's own would end the whole process on that thread,
// before the program's clean-up has run. Losing the toolkit's own connection
// still ends the program as the toolkit decides.
struct ToolkitHandler {
    Display* display = nullptr;
    XIOErrorHandler handler = nullptr;
};

ToolkitHandler& toolkit_handler()
{
    static ToolkitHandler value;
    return value;
}

// Xlib calls this for whichever connection broke. Only the toolkit's own is passed on to its
// handler; for others it returns, and the exit handler set in adopt_connection then decides what
// follows.
int on_io_error(Display* display)
{
    const auto& toolkit = toolkit_handler();
    if (display == toolkit.display && toolkit.handler)
        return toolkit.handler(display);
    return 0;
}

// Returning here makes every later call on the connection fail instead of ending the process.
void on_lost_connection(Display*, void*)
{
}

// The I/O error handler is process-wide and installed once, or a second installation would save
// on_io_error as the toolkit's handler and make it call itself. The exit handler belongs to a
// single connection and is set on each.
void adopt_connection(Display* display)
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        auto& toolkit = toolkit_handler();
        GdkDisplay* own = gdk_display_get_default();
        if (own && GDK_IS_X11_DISPLAY(own))
            toolkit.display = gdk_x11_display_get_xdisplay(own);
        toolkit.handler = XSetIOErrorHandler(on_io_error);
    });
    XSetIOErrorExitHandler(display, on_lost_connection, nullptr);
}

// Closes the connection on every way out. The users declare it after the lock, so it closes while
// the mutex is still held.
struct XConnection {
    Display* display = nullptr;
    ~XConnection()
    {
        if (display)
            XCloseDisplay(display);
    }
};

bool open_connection(XConnection& connection, const XDisplayPlace& place)
{
    // Without a cookie, as for the user's display, Xlib finds the authorization by itself.
    if (place.cookie.empty()) {
        connection.display = XOpenDisplay(place.display.c_str());
    } else {
        // The private display's cookie is handed to Xlib for this one open and taken back after.
        static char protocol[] = "MIT-MAGIC-COOKIE-1";
        std::string cookie = place.cookie;
        XSetAuthorization(protocol, sizeof protocol - 1, cookie.data(), static_cast<int>(cookie.size()));
        connection.display = XOpenDisplay(place.display.c_str());
        XSetAuthorization(nullptr, 0, nullptr, 0);
    }
    if (connection.display)
        adopt_connection(connection.display);
    return connection.display != nullptr;
}

// The window manager's work area as x, y, width and height, taken from the first four values of
// the property; nothing when no such property is set.
std::optional<std::vector<long>> work_area(Display* display)
{
    Atom property = XInternAtom(display, "_NET_WORKAREA", True);
    if (property == None)
        return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // A missing property still counts as Success, with `data` left null, so both are tested.
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success || !data)
        return std::nullopt;
    std::optional<std::vector<long>> out;
    if (format == 32 && count >= 4) {
        // Xlib delivers 32-bit items as an array of long, even where long has 64 bits; reading
        // them as 32-bit integers would mix up the values.
        auto* values = reinterpret_cast<long*>(data);
        out = std::vector<long>(values, values + 4);
    }
    XFree(data);
    return out;
}

bool has_class(Display* display, Window window, const std::string& window_class)
{
    XClassHint hint {};
    if (!XGetClassHint(display, window, &hint))
        return false;
    bool match = hint.res_class && window_class == hint.res_class;
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return match;
}

// Top-level windows and, under a window manager, the clients inside its frames.
std::vector<Window> windows_of_class(Display* display, const std::string& window_class)
{
    std::vector<Window> found;
    auto walk = [&](auto& self, Window parent, int depth) -> void {
        Window root, up;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, parent, &root, &up, &children, &count))
            return;
        for (unsigned int i = 0; i < count; ++i) {
            // A match is not searched further. Otherwise the walk goes down to the third level
            // below the root, which limits the queries made to the server.
            if (has_class(display, children[i], window_class))
                found.push_back(children[i]);
            else if (depth < 2)
                self(self, children[i], depth + 1);
        }
        if (children)
            XFree(children);
    };
    walk(walk, DefaultRootWindow(display), 0);
    return found;
}

}

// Turns the desktop's font resolution into a scale, with 96 as 1.0: "Xft.dpi: 144" gives 1.5. A
// missing, unreadable or non-positive value, or one above 768, gives 1.0.
double scale_from_resources(std::string_view resources)
{
    std::size_t at = resources.find("Xft.dpi:");
    if (at == std::string_view::npos)
        return 1.0;
    std::string rest(resources.substr(at + 8, 32));
    double dpi = std::strtod(rest.c_str(), nullptr);
    if (!(dpi > 0) || dpi > 96 * 8)
        return 1.0;
    return dpi / 96.0;
}

// Nothing means the display could not be opened; an empty list means it reported no monitors. The
// scale is one value for the whole display, so every monitor gets the same.
std::optional<std::vector<Monitor>> list_monitors(const XDisplayPlace& place)
{
    std::lock_guard lock(x11_mutex);
    XConnection connection;
    if (!open_connection(connection, place))
        return std::nullopt;
    Display* display = connection.display;
    const char* resources = XResourceManagerString(display);
    double scale = scale_from_resources(resources ? resources : "");
    auto area = work_area(display);
    std::vector<Monitor> monitors;
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; info && i < count; ++i) {
        Monitor monitor;
        monitor.x = info[i].x;
        monitor.y = info[i].y;
        monitor.width = info[i].width;
        monitor.height = info[i].height;
        monitor.primary = info[i].primary != 0;
        monitor.scale = scale;
        monitor.work_x = monitor.x;
        monitor.work_y = monitor.y;
        monitor.work_width = monitor.width;
        monitor.work_height = monitor.height;
        if (area) {
            // The desktop-wide work area cut to this monitor.
            long left = std::max<long>(monitor.x, (*area)[0]);
            long top = std::max<long>(monitor.y, (*area)[1]);
            long right = std::min<long>(monitor.x + monitor.width, (*area)[0] + (*area)[2]);
            long bottom = std::min<long>(monitor.y + monitor.height, (*area)[1] + (*area)[3]);
            // With an area of 3840x1053 at (0, 27), a 1920x1080 monitor at (1920, 0) gets
            // 1920x1053 at (1920, 27). Without an overlap it keeps its full size as work area.
            if (right > left && bottom > top) {
                monitor.work_x = static_cast<std::int32_t>(left);
                monitor.work_y = static_cast<std::int32_t>(top);
                monitor.work_width = static_cast<std::int32_t>(right - left);
                monitor.work_height = static_cast<std::int32_t>(bottom - top);
            }
        }
        monitors.push_back(monitor);
    }
    if (info)
        XRRFreeMonitors(info);
    // Callers can count on a primary monitor in a list that is not empty: the first takes the part
    // when the server names none.
    if (!monitors.empty() && std::none_of(monitors.begin(), monitors.end(), [](auto& m) { return m.primary; }))
        monitors.front().primary = true;
    return monitors;
}

// Gives the windows an empty input shape: they stay visible, but the pointer reaches what lies
// beneath. False also when no window of the class exists yet, so a caller can try again.
bool make_click_through(const XDisplayPlace& place, const std::string& window_class)
{
    std::lock_guard lock(x11_mutex);
    XConnection connection;
    if (!open_connection(connection, place))
        return false;
    Display* display = connection.display;
    int event_base, error_base;
    if (!XFixesQueryExtension(display, &event_base, &error_base))
        return false;
    auto windows = windows_of_class(display, window_class);
    XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
    for (Window window : windows)
        XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display, empty);
    // Waits until the server has handled the requests, so the change is in force on return.
    XSync(display, False);
    return !windows.empty();
}

bool make_borderless(const XDisplayPlace& place, const std::string& window_class)
{
    std::lock_guard lock(x11_mutex);
    XConnection connection;
    if (!open_connection(connection, place))
        return false;
    Display* display = connection.display;
    // The Motif hints every window manager reads: flags, functions, decorations, input mode, status.
    Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    // Only the decorations member is marked as valid, and its value, the third, is 0 for none; the
    // other zeros are ignored. The values are long because Xlib expects that type for format 32.
    constexpr long decorations_flag = 1L << 1;
    long values[5] = { decorations_flag, 0, 0, 0, 0 };
    auto windows = windows_of_class(display, window_class);
    for (Window window : windows)
        XChangeProperty(display, window, hints, hints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(values), 5);
    XSync(display, False);
    return !windows.empty();
}

bool raise_windows(const XDisplayPlace& place, const std::string& window_class)
{
    std::lock_guard lock(x11_mutex);
    XConnection connection;
    if (!open_connection(connection, place))
        return false;
    auto windows = windows_of_class(connection.display, window_class);
    // Also maps a window that was unmapped, besides putting it on top.
    for (Window window : windows)
        XMapRaised(connection.display, window);
    XSync(connection.display, False);
    return !windows.empty();
}

std::optional<unsigned long> find_window_of_class(const XDisplayPlace& place, const std::string& window_class)
{
    std::lock_guard lock(x11_mutex);
    XConnection connection;
    if (!open_connection(connection, place))
        return std::nullopt;
    // A browser keeps small helper windows of the same class beside the one with the page.
    std::optional<unsigned long> best;
    long best_area = -1;
    for (Window window : windows_of_class(connection.display, window_class)) {
        XWindowAttributes attributes {};
        if (!XGetWindowAttributes(connection.display, window, &attributes))
            continue;
        long area = static_cast<long>(attributes.width) * attributes.height;
        // The bonus exceeds any possible area, as X sizes fit in 16 bits. So a viewable 10x10
        // window, at 1,099,511,627,876, beats an unmapped 1920x1080 one at 2,073,600; area decides
        // only among windows of equal state.
        if (attributes.map_state == IsViewable)
            area += 1L << 40;
        if (area > best_area) {
            best_area = area;
            best = window;
        }
    }
    return best;
}

// The caller owns the returned connection and has to close it. The mutex covers only the opening,
// not later calls on it.
Display* open_x_display(const XDisplayPlace& place)
{
    std::lock_guard lock(x11_mutex);
    XConnection connection;
    if (!open_connection(connection, place))
        return nullptr;
    // Taking the pointer out leaves null behind, so the destructor does not close what is
    // returned.
    return std::exchange(connection.display, nullptr);
}
