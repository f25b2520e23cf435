/*
 * Turns a window's picture into a stream of JPEG frames for one or more readers.
 * start_capture_session joins a running session or registers a new one and starts a detached
 * thread, which opens its own X connection, tries composite_loop and falls back to plain_read_loop
 * if that fails. Both loops end when nobody subscribes, the window is gone, a send is refused or
 * the program is stopping. The registry, guarded by its mutex, ties this together: sessions are
 * found there by key, and stop_all_captures waits there for the thread count to reach zero. X
 * errors reach the loops through a per-thread flag, cleared before a request and read after the
 * server has answered.
 */
#include "preview/capture.hpp"

#include "base/app_log.hpp"
#include "preview/frame_scaling.hpp"
#include "windows/game_windows.hpp"
#include "windows/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t halving_default_width = 540;
constexpr std::uint32_t box_default_width = 360;
constexpr std::size_t sessions_per_window = 4;
// At most about 30 frames a second, since 1000 / 33 is roughly 30.
constexpr auto frame_gap = 33ms;
// Also bounds how long an unchanged window delays the next look at the subscribers and the stop
// flag.
constexpr auto damage_patience = 250ms;
constexpr auto first_picture_limit = 2500ms;
constexpr std::array<std::uint32_t, 8> width_steps { 240, 360, 480, 540, 720, 1080, 1440, 1920 };

// Sessions are shared between requests that agree in all four fields. The width is already rounded
// by then, so requests for 500 and 490 both become 480 and meet in one session.
struct CaptureKey {
    std::string display;
    unsigned long window = 0;
    CaptureMode mode = CaptureMode::automatic;
    std::uint32_t width = 0;
    auto tie() const { return std::tie(display, window, mode, width); }
    bool operator<(const CaptureKey& other) const { return tie() < other.tie(); }
};

struct Registered {
    FrameSender sender;
    // Value of the registry's `starts` counter when the session was made; the highest one marks
    // the newest session.
    std::uint64_t started = 0;
};

// `running` counts threads, not map entries: a session whose readers have left can be replaced in
// the map while its thread is still finishing. `stopping` is atomic because the loops read it
// without the lock.
struct CaptureRegistry {
    std::mutex mutex;
    std::map<CaptureKey, Registered> sessions;
    std::uint64_t starts = 0;
    // Threads still running; at the program's end they are waited for before its display goes.
    std::size_t running = 0;
    std::condition_variable ended;
    std::atomic<bool> stopping { false };
};

CaptureRegistry& capture_registry()
{
    static CaptureRegistry value;
    return value;
}

// Errors on the capture threads' own connections (a window that went away) are
// noted for the thread; every other connection keeps the handler it had.
struct XErrorRouting {
    std::mutex mutex;
    std::set<Display*> own;
    // The handler that was in place before route_x_error; Xlib has a single error handler for the
    // whole process.
    XErrorHandler previous = nullptr;
    bool installed = false;
};

XErrorRouting& error_routing()
{
    static XErrorRouting value;
    return value;
}

// One flag per thread is enough, because each capture connection is used by one thread and Xlib
// calls the handler on the thread that reads the error. It says that something failed, not which
// request, so it must be cleared before the request in question.
thread_local bool x_error_seen = false;

int route_x_error(Display* display, XErrorEvent* event)
{
    auto& routing = error_routing();
    XErrorHandler previous;
    {
        // The lock covers the lookup and the copy of the handler but is released before that
        // handler is called. Returning 0 for our own connections matters: Xlib's default handler
        // ends the program on an error such as a vanished window.
        std::lock_guard lock(routing.mutex);
        if (routing.own.count(display)) {
            x_error_seen = true;
            return 0;
        }
        previous = routing.previous;
    }
    return previous ? previous(display, event) : 0;
}

struct OwnConnection {
    Display* display = nullptr;
    explicit OwnConnection(const XDisplayPlace& place)
        : display(open_x_display(place))
    {
        if (!display)
            return;
        auto& routing = error_routing();
        // Held over the installation as well, so an error on another thread cannot reach
        // route_x_error's lookup before `previous` is filled in. The handler is installed once and
        // stays for the rest of the run.
        std::lock_guard lock(routing.mutex);
        routing.own.insert(display);
        if (!routing.installed) {
            routing.previous = XSetErrorHandler(route_x_error);
            routing.installed = true;
        }
    }
    ~OwnConnection()
    {
        if (!display)
            return;
        XCloseDisplay(display);
        auto& routing = error_routing();
        std::lock_guard lock(routing.mutex);
        routing.own.erase(display);
    }
};

// One shared-memory image the size of the window, remade when the size changes.
struct ShmImage {
    Display* display = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo segment {};
    bool attached = false;

    // Needs the display still open. In composite_loop the image is a local, so it is gone before
    // capture_window_loop closes the connection.
    ~ShmImage() { release(); }
    // Undoes whatever part of make() succeeded, so it serves failures halfway through as well as a
    // finished image. For a shared-memory image XDestroyImage frees the structure and not the
    // pixels, which is why the segment is detached separately.
    void release()
    {
        if (attached)
            XShmDetach(display, &segment);
        if (image)
            XDestroyImage(image);
        if (segment.shmaddr && segment.shmaddr != reinterpret_cast<char*>(-1))
            shmdt(segment.shmaddr);
        image = nullptr;
        attached = false;
        segment = {};
    }
    // Any earlier image is released first. On false nothing is left behind, and the caller has to
    // call make() again before using `image`.
    bool make(Display* on, Visual* visual, int depth, int width, int height)
    {
        release();
        display = on;
        image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image)
            return false;
        // Sized from the stride Xlib chose, which may be larger than width times the bytes of a
        // pixel because of padding.
        segment.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (segment.shmid < 0) {
            release();
            return false;
        }
        segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
        // Marked for removal at once: it goes when both sides have detached.
        shmctl(segment.shmid, IPC_RMID, nullptr);
        if (segment.shmaddr == reinterpret_cast<char*>(-1)) {
            // shmat reports failure as -1, which must not stay behind as a pixel pointer.
            image->data = nullptr;
            release();
            return false;
        }
        segment.readOnly = False;
        x_error_seen = false;
        // XShmAttach merely queues the request. A server that cannot reach the segment, such as
        // one on another machine, answers with an error that shows up after the XSync.
        attached = XShmAttach(display, &segment) && (XSync(display, False), !x_error_seen);
        if (!attached) {
            release();
            return false;
        }
        return true;
    }
};

std::string error_text(std::string_view message)
{
    return fmt::format("{} (0x80004005)", message);
}

// Fills `attributes` as well, which the loops then use for the size. No XSync is needed, because
// the call waits for the server's reply.
bool window_alive(Display* display, unsigned long window, XWindowAttributes& attributes)
{
    x_error_seen = false;
    bool read = XGetWindowAttributes(display, window, &attributes) != 0;
    return read && !x_error_seen;
}

// The page's part of the picture: the browser draws its own bars above the page.
PixelRows rows_of(const XImage& image, const CaptureWindow& target)
{
    auto width = static_cast<std::uint32_t>(image.width);
    auto height = static_cast<std::uint32_t>(image.height);
    // A page size of 0 means unknown and takes the full extent; a page larger than the image is
    // cut down to it.
    std::uint32_t crop_width = target.page_width ? std::min(target.page_width, width) : width;
    std::uint32_t crop_height = target.page_height ? std::min(target.page_height, height) : height;
    std::size_t pitch = static_cast<std::size_t>(image.bytes_per_line);
    // The page sits at the bottom left. For a 1000x700 image and a 980x600 page, top is 100, so
    // 100 rows of bars are skipped and 980 pixels are taken from each of the 600 rows below. The
    // result points into the image and is valid as long as its pixels are.
    std::size_t top = height - crop_height;
    const auto* data = reinterpret_cast<const unsigned char*>(image.data) + top * pitch;
    return PixelRows { data, pitch * crop_height, pitch, crop_width, crop_height };
}

// Other pixel layouts are refused. composite_loop treats that like a failed grab, so a display
// that offers nothing else runs into first_picture_limit.
bool usable_pixels(const XImage& image)
{
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.data;
}

// Sleeps for the rest of the frame gap: after 10 ms of work it waits 23 ms, and after 33 ms or
// more not at all.
void pace(Clock::time_point since)
{
    auto spent = Clock::now() - since;
    if (spent < frame_gap)
        std::this_thread::sleep_for(frame_gap - spent);
}

// Tells when the window's picture changed, so an unchanged window costs no
// grab and no encoding. Absent on a display without the extension: then every
// pass grabs, paced like the plain read.
class DamageWatch {
public:
    DamageWatch(Display* display, unsigned long window)
        : display_(display)
    {
        int error_base = 0;
        if (!XDamageQueryExtension(display, &event_base_, &error_base))
            return;
        x_error_seen = false;
        // In this mode the server sends one event when the damage goes from empty to non-empty,
        // then stays silent until the damage is subtracted.
        damage_ = XDamageCreate(display, window, XDamageReportNonEmpty);
        XSync(display, False);
        if (x_error_seen)
            damage_ = None;
    }
    ~DamageWatch()
    {
        if (damage_ == None)
            return;
        // The window may be gone already, and its damage object with it; the error this raises is
        // noted for the thread and goes no further.
        x_error_seen = false;
        XDamageDestroy(display_, damage_);
        XSync(display_, False);
    }
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    bool active() const { return damage_ != None; }

    // Waits up to `patience` for a change; true when the picture changed since the last call.
    // The damage is taken back before the grab, so a change during the grab wakes the next wait.
    bool wait_for_change(Clock::duration patience)
    {
        auto until = Clock::now() + patience;
        // Looked at before the first poll, because an earlier XSync may have moved events from the
        // socket into Xlib's queue, where poll does not see them.
        bool changed = drain();
        while (!changed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd ready { ConnectionNumber(display_), POLLIN, 0 };
            // An interrupted poll is no failure: the loop drains again and waits for what is left
            // of the time.
            if (::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR)
                break;
            changed = drain();
        }
        if (changed) {
            // Without this the server would report no further change. The flush sends it now
            // rather than with a later request, so changes during the pause before the grab are
            // reported again.
            XDamageSubtract(display_, damage_, None, None);
            XFlush(display_);
        }
        return changed;
    }

private:
    bool drain()
    {
        bool changed = false;
        // Empties the whole queue, so several pending events make one change. Other event types
        // are dropped.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == event_base_ + XDamageNotify)
                changed = true;
        }
        return changed;
    }

    Display* display_;
    int event_base_ = 0;
    Damage damage_ = None;
};

// `stopped` ends the session for good, while `failed` sends capture_window_loop on to the plain
// read.
enum class PhaseEnd { stopped, failed };

struct PhaseOutcome {
    PhaseEnd end;
    std::string error;
};

// The window's own picture, kept off-screen by the compositing extension and read through shared memory.
PhaseOutcome composite_loop(Display* display, const CaptureWindow& target, CaptureMode mode, std::uint32_t width,
                            const FrameSender& sender)
{
    unsigned long window = target.xid;
    // Asks for version 0.2, the first that can name a window's pixmap; the call overwrites both
    // numbers with what the server supports, so 0.1 is refused below and 0.4 passes.
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(display, &event_base, &error_base) || !XCompositeQueryVersion(display, &major, &minor)
        || (major == 0 && minor < 2))
        return { PhaseEnd::failed, error_text("không có phần mở rộng Composite") };
    if (!XShmQueryExtension(display))
        return { PhaseEnd::failed, error_text("không có bộ nhớ chung MIT-SHM") };
    x_error_seen = false;
    // Automatic redirection keeps the window visible on screen and may be requested by several
    // clients at once, which sessions sharing a window depend on.
    XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
    XSync(display, False);
    if (x_error_seen)
        return { PhaseEnd::failed, error_text("không chuyển hướng được cửa sổ") };

    // The automatic mode halves too. With a width of 0 this means 540 pixels, against 360 for the
    // box filter.
    bool halving = mode != CaptureMode::box_filter;
    std::uint32_t target_width = width ? width : (halving ? halving_default_width : box_default_width);
    bool logged = false, received = false;
    auto start = Clock::now();
    Pixmap pixmap = None;
    int pool_width = 0, pool_height = 0;
    ShmImage shm;
    auto drop_pixmap = [&] {
        if (pixmap != None)
            XFreePixmap(display, pixmap);
        // None also tells the loop to name the pixmap again on its next grab.
        pixmap = None;
    };
    // Leaving the loop without setting this counts as stopped, which covers a vanished window,
    // absent readers and a refused send.
    PhaseOutcome outcome { PhaseEnd::stopped, {} };
    DamageWatch damage(display, window);
    // Set one gap back, so the first pass does not sleep.
    auto last_frame = Clock::now() - frame_gap;
    for (;;) {
        XWindowAttributes attributes {};
        if (sender.subscription_count() == 0 || capture_registry().stopping || !window_alive(display, window, attributes))
            break;
        if (damage.active()) {
            bool changed = damage.wait_for_change(damage_patience);
            pace(last_frame);
            // Until the first picture has gone out every pass grabs, so an unchanged window still shows.
            // So does a window sized anew (a window manager fits a shown window to the screen
            // before the frame size is set), and one whose last grab failed: the pixmap named
            // before keeps the old picture, and the change that came meanwhile is gone.
            bool resized = attributes.width != pool_width || attributes.height != pool_height;
            if (!changed && received && !resized && pixmap != None)
                continue;
        } else {
            pace(last_frame);
        }
        // A named pixmap keeps the size it had when it was named, so a resize needs both a new
        // pixmap and a new shared image.
        if (attributes.width != pool_width || attributes.height != pool_height || pixmap == None) {
            drop_pixmap();
            x_error_seen = false;
            pixmap = XCompositeNameWindowPixmap(display, window);
            XSync(display, False);
            if (x_error_seen || pixmap == None
                || !shm.make(display, attributes.visual, attributes.depth, attributes.width, attributes.height)) {
                pixmap = x_error_seen ? None : pixmap;
                // A window that is not viewable cannot be named, so this can also happen after
                // pictures have gone out; the plain read then takes over.
                outcome = { PhaseEnd::failed, error_text("không lấy được hình của cửa sổ") };
                break;
            }
            pool_width = attributes.width;
            pool_height = attributes.height;
        }
        x_error_seen = false;
        // A pixmap that no longer fits the image makes the server report an error, which leaves
        // `grabbed` false.
        bool grabbed = XShmGetImage(display, pixmap, shm.image, 0, 0, AllPlanes) && (XSync(display, False), !x_error_seen);
        std::optional<JpegBytes> jpeg;
        if (grabbed && usable_pixels(*shm.image)) {
            if (!logged)
                append_app_log("[Xem trước] Thu nhỏ hình bằng CPU");
            logged = true;
            jpeg = halving ? encode_jpeg_halved(rows_of(*shm.image, target), target_width)
                           : encode_jpeg_scaled(rows_of(*shm.image, target), target_width);
        } else {
            // The pixmap goes stale when the window is unmapped or remapped; it is named again.
            drop_pixmap();
        }
        // Set after failed grabs as well, so retries keep to the frame gap.
        last_frame = Clock::now();
        if (jpeg) {
            if (!sender.send(std::make_shared<const JpegBytes>(std::move(*jpeg))))
                break;
            received = true;
        } else if (!received && Clock::now() - start > first_picture_limit) {
            // This limit applies until the first picture is sent; later failures are retried
            // without a deadline.
            outcome = { PhaseEnd::failed, error_text("không nhận được hình") };
            break;
        }
    }
    drop_pixmap();
    // Undoes the redirect made above on all ways out of the loop. If the window is gone, the error
    // ends in the flag.
    x_error_seen = false;
    XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
    XSync(display, False);
    return outcome;
}

// The plain read of the window, for displays without compositing or shared memory.
void plain_read_loop(Display* display, const CaptureWindow& target, std::uint32_t width, const FrameSender& sender)
{
    unsigned long window = target.xid;
    // The default here is 360 whatever the mode, because this path does not receive one.
    std::uint32_t target_width = width ? width : box_default_width;
    for (;;) {
        auto began = Clock::now();
        XWindowAttributes attributes {};
        if (sender.subscription_count() == 0 || capture_registry().stopping || !window_alive(display, window, attributes))
            return;
        // Reading a window that is not viewable is an error in X, so such passes are skipped and
        // the loop waits for it to come back.
        if (attributes.width >= 1 && attributes.height >= 1 && attributes.map_state == IsViewable) {
            x_error_seen = false;
            XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
            XSync(display, False);
            if (image && !x_error_seen && usable_pixels(*image)) {
                auto jpeg = encode_jpeg_stretched(rows_of(*image, target), target_width);
                if (jpeg && !sender.send(std::make_shared<const JpegBytes>(std::move(*jpeg)))) {
                    XDestroyImage(image);
                    return;
                }
            }
            if (image)
                XDestroyImage(image);
        }
        // Measured from the start of the pass, so the time for reading and encoding counts towards
        // the gap.
        pace(began);
    }
}

void capture_window_loop(const CaptureWindow& target, CaptureMode mode, std::uint32_t width, const FrameSender& sender)
{
    // Declared before either loop runs and destroyed after both, so their X resources are released
    // on an open connection.
    OwnConnection connection(target.place);
    if (!connection.display)
        return;
    auto outcome = composite_loop(connection.display, target, mode, width, sender);
    if (outcome.end == PhaseEnd::stopped || capture_registry().stopping)
        return;
    append_app_log(fmt::format("[Xem trước] Không dùng được Windows Graphics Capture ({}), dùng PrintWindow", outcome.error));
    plain_read_loop(connection.display, target, width, sender);
}

// Takes its arguments by value, because the detached thread outlives the call that started it.
void capture_thread_main(CaptureWindow target, CaptureKey key, FrameSender sender)
{
    // Linux allows 15 characters in a thread name and refuses longer ones, hence the cut.
    pthread_setname_np(pthread_self(), fmt::format("cap-{}", target.xid).substr(0, 15).c_str());
    capture_window_loop(target, key.mode, key.width, sender);
    auto& registry = capture_registry();
    {
        std::lock_guard lock(registry.mutex);
        auto found = registry.sessions.find(key);
        // The key may belong to a newer session by now, as start_capture_session replaces one
        // without readers. Comparing channels keeps this thread from removing its successor.
        if (found != registry.sessions.end() && found->second.sender.same_channel(sender))
            registry.sessions.erase(found);
        --registry.running;
    }
    registry.ended.notify_all();
}

}

bool stop_all_captures(std::chrono::milliseconds patience)
{
    auto& registry = capture_registry();
    std::unique_lock lock(registry.mutex);
    // Set under the lock, so a session start either came before and is in `running`, or sees the
    // flag and starts no thread. The flag is not reset. The wait gives up the lock so that threads
    // can sign off, and the result is false if some are still running when the patience runs out.
    registry.stopping = true;
    return registry.ended.wait_for(lock, patience, [&registry] { return registry.running == 0; });
}

std::uint32_t rounded_capture_width(std::uint32_t width)
{
    if (width == 0)
        return 0;
    // Picks the nearest step, and the smaller one on a tie: 420 lies 60 from both 360 and 480 and
    // becomes 360. Widths beyond the ends go to 240 or 1920, while 0 stays 0 and selects the
    // loop's default.
    return *std::min_element(width_steps.begin(), width_steps.end(), [width](std::uint32_t a, std::uint32_t b) {
        auto distance = [width](std::uint32_t step) { return step > width ? step - width : width - step; };
        return distance(a) < distance(b);
    });
}

std::optional<CaptureWindow> game_window_capture_target(std::uint32_t line)
{
    auto window = find_game_window(line);
    if (!window)
        return std::nullopt;
    auto xid = find_window_of_class(window->place, game_window_class(line));
    if (!xid)
        return std::nullopt;
    CaptureWindow target { window->place, *xid, 0, 0 };
    std::string size = game_window_inner_size(*window);
    unsigned width = 0, height = 0;
    // Both numbers must be read: "1280x720" sets the page size, while "1280" alone leaves it at 0
    // and the whole picture is used.
    if (std::sscanf(size.c_str(), "%ux%u", &width, &height) == 2) {
        target.page_width = width;
        target.page_height = height;
    }
    return target;
}

FrameSubscription start_capture_session(const CaptureWindow& window, CaptureMode mode, std::optional<std::uint32_t> width)
{
    CaptureKey key { window.place.display, window.xid, mode, rounded_capture_width(width.value_or(0)) };
    FrameSender thread_sender;
    FrameSubscription first;
    auto& registry = capture_registry();
    {
        std::lock_guard lock(registry.mutex);
        // Once the program ends no session starts: the reader sees its end at once.
        if (registry.stopping)
            return make_frame_broadcast().second;
        auto found = registry.sessions.find(key);
        // An entry without subscribers belongs to a thread that is about to end, so it is not
        // joined but replaced below.
        if (found != registry.sessions.end() && found->second.sender.subscription_count() > 0)
            return subscribe(found->second.sender);
        // A window has only a few sessions: past that, the reader joins its newest running one.
        const Registered* newest = nullptr;
        // Counts the sessions on this window that still have readers, whatever their mode and
        // width. With four of them a fifth request joins the one with the highest `started`, and
        // may thus get a different width or mode from the one it asked for.
        std::size_t running = 0;
        for (const auto& [other, registered] : registry.sessions) {
            if (other.display != key.display || other.window != key.window || registered.sender.subscription_count() == 0)
                continue;
            ++running;
            if (!newest || registered.started > newest->started)
                newest = &registered;
        }
        if (running >= sessions_per_window && newest)
            return subscribe(newest->sender);
        auto [sender, subscription] = make_frame_broadcast();
        registry.sessions[key] = Registered { sender, ++registry.starts };
        thread_sender = std::move(sender);
        // The subscription exists before the thread does, so the loop's first look at the
        // subscriber count does not find zero.
        first = std::move(subscription);
        // Counted before the thread starts and under the same lock, so stop_all_captures cannot
        // overlook a thread about to begin.
        ++registry.running;
    }
    try {
        // The thread gets a copy; the original stays here to recognise the map entry if the thread
        // cannot be created.
        FrameSender for_thread = thread_sender;
        std::thread(capture_thread_main, window, key, std::move(for_thread)).detach();
    } catch (const std::system_error& error) {
        // Without a thread the session is ended at once, so its reader sees the end instead of waiting.
        log_app_error(fmt::format("cap-{}: {}", window.xid, error.what()));
        std::lock_guard lock(registry.mutex);
        --registry.running;
        auto found = registry.sessions.find(key);
        if (found != registry.sessions.end() && found->second.sender.same_channel(thread_sender))
            registry.sessions.erase(found);
    }
    return first;
}
