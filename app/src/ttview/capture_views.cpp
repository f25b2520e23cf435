/*
 * Runs a browser for each capture line over a DevTools pipe, headless or with a window, and moves
 * it between pages and modes on request. Launches, mode changes and single closes of a line hold
 * its view_work mutex; the table mutex is taken inside that one and only for short lookups and
 * swaps. launch_view builds a view, store_view publishes it, and close_browser marks it released
 * so that its exit is not taken for a user's close. At program end take_all_views empties the
 * table and bars further stores.
 */
#include "ttview/capture_views.hpp"

#include "base/app_log.hpp"
#include "base/runtime.hpp"
#include "settings/settings.hpp"
#include "shell/app.hpp"
#include "ttview/capture_state.hpp"
#include "ttview/live_address.hpp"
#include "ttview/network_capture.hpp"
#include "windows/browser_process.hpp"
#include "windows/game_windows.hpp"
#include "windows/hidden_display.hpp"
#include "windows/opening_marks.hpp"
#include "windows/x11_display.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto close_wait = 5s;
// One for each line a core can have, so no line's browser waits for a thread.
constexpr std::size_t capture_view_threads = 6;

struct CaptureView {
    std::uint32_t line = 0;
    std::shared_ptr<BrowserProcess> browser;
    // DevTools session of the page; PipeTarget uses it for commands that name no session.
    std::string page_session;
    // Fixed at launch: a change of mode means a new browser and a new CaptureView.
    bool windowed = false;
    // Ended on purpose: its end is no user's close.
    std::atomic<bool> released { false };

    std::string page() const
    {
        std::lock_guard lock(address_mutex);
        return address;
    }
    void set_page(std::string page)
    {
        std::lock_guard lock(address_mutex);
        address = std::move(page);
    }

private:
    // Written by the view commands, read by the status a test asks for.
    mutable std::mutex address_mutex;
    std::string address;
};

using ViewRef = std::shared_ptr<CaptureView>;

struct Views {
    std::mutex mutex;
    // May hold a view whose browser has ended, until it is relaunched or replaced; find_view does
    // not return such a view.
    std::map<std::uint32_t, ViewRef> table;
    // Set by take_all_views and not cleared again. From then on store_view refuses views and
    // is_current answers false.
    bool ending = false;
};

Views& views()
{
    static Views value;
    return value;
}

// Browsers of one line are started and ended one at a time: two on one profile
// would fight over its lock. Other lines' browsers go on meanwhile: a page
// search or a browser's end takes seconds.
std::mutex& view_work(std::uint32_t line)
{
    static std::mutex table_mutex;
    static std::map<std::uint32_t, std::unique_ptr<std::mutex>> table;
    std::lock_guard lock(table_mutex);
    // Entries are not erased and each mutex sits behind its own pointer, so the returned reference
    // stays valid after table_mutex is released.
    auto& slot = table[line];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

OpeningMarks& creations()
{
    static OpeningMarks value;
    return value;
}

bool begin_creation(std::uint32_t line)
{
    return creations().mark(line);
}

void unregister_tiktok_view(std::uint32_t line)
{
    creations().clear(line);
}

// Returns null for an unknown line and for one whose browser has ended, so callers treat both as
// having no view. The shared pointer keeps the view alive after the lock is gone, but its browser
// can still end at any moment.
ViewRef find_view(std::uint32_t line)
{
    auto& all = views();
    std::lock_guard lock(all.mutex);
    auto found = all.table.find(line);
    if (found == all.table.end() || found->second->browser->ended)
        return nullptr;
    return found->second;
}

// Commands on the page go to its flat session; events of that session count as the page's own.
class PipeTarget final : public CaptureTarget {
public:
    // Holds the pipe by reference, so a target must not outlive the browser that owns the pipe.
    // The targets here are locals, made for one use.
    PipeTarget(DevToolsPipe& pipe, std::string page_session)
        : pipe_(pipe)
        , page_session_(std::move(page_session))
    {
    }

    void send(const std::string& session, const std::string& method, Json params) override
    {
        pipe_.post(method, std::move(params), session.empty() ? page_session_ : session);
    }

    void send_and_wait(const std::string& session, const std::string& method, Json params) override
    {
        // Only the wait is asked for; a refused command is logged, as the view then misses what it set up.
        if (auto answer = pipe_.call(method, std::move(params), session.empty() ? page_session_ : session); !answer)
            append_app_log(fmt::format("[TikTok-WV] Trình duyệt bắt LIVE không nhận lệnh {}: {}", method, answer.error()));
    }

    // Calls done with (failed, text). A reply gives false and its compact JSON, with invalid UTF-8
    // replaced instead of throwing; an error gives true and an empty text.
    void request(const std::string& session, const std::string& method, Json params, BodyHandler done) override
    {
        pipe_.post(method, std::move(params), session.empty() ? page_session_ : session,
                   [done = std::move(done)](std::expected<Json, std::string> reply) {
                       done(!reply.has_value(), reply ? reply->dump(-1, ' ', false, Json::error_handler_t::replace) : "");
                   });
    }

private:
    DevToolsPipe& pipe_;
    std::string page_session_;
};

std::string window_class(std::uint32_t line)
{
    // The browser gets this as its --class and raise_windows looks for the same string, so both
    // have to come from here.
    return fmt::format("fernwick-tt-wv-{}", line);
}

std::vector<std::string> browser_args(std::uint32_t line, const fs::path& profile, bool windowed)
{
    // The autoplay and background switches keep a page playing and its timers running at full rate
    // although nobody clicks in it or its window is covered.
    std::vector<std::string> args {
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-sync",
        "--password-store=basic",
        "--mute-audio",
        "--class=" + window_class(line),
        "--window-size=1280,800",
        "--autoplay-policy=no-user-gesture-required",
        "--disable-renderer-backgrounding",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
    };
    // The browser's sandbox refuses to start for root; for everyone else it stays on.
    if (::geteuid() == 0)
        args.push_back("--no-sandbox");
    // Headless, the first tab is the new-tab page unless a page is named.
    if (!windowed)
        args.insert(args.end(), { "--headless", "about:blank" });
    else
        args.push_back("--app=about:blank");
    return args;
}

// Drops the view's DevTools handlers: its traffic is no longer looked at.
void forget_capture_view(const CaptureView& view)
{
    if (view.browser->pipe)
        view.browser->pipe->set_event_handler({});
}

// Polls, and does not tell whether the browser ended or the time ran out; callers look at `ended`
// again. A limit of 0 returns at once.
void wait_for_end(BrowserProcess& browser, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!browser.ended && Clock::now() < deadline)
        std::this_thread::sleep_for(25ms);
}

// Lets the browser write its profile (the login) before it goes; kills it when it does not.
void close_browser(CaptureView& view, std::chrono::milliseconds patience)
{
    // Set before anything can end the browser, so on_view_browser_exit sees it and does not start
    // a replacement.
    view.released = true;
    forget_capture_view(view);
    auto& browser = *view.browser;
    if (browser.ended)
        return;
    browser.pipe->post("Browser.close", Json::object());
    wait_for_end(browser, patience);
    if (!browser.ended) {
        end_browser(browser);
        // The wait after the kill gives the profile time to come free before the caller starts
        // another browser on it.
        wait_for_end(browser, 2s);
    }
}

void on_view_browser_exit(std::weak_ptr<CaptureView> weak);

// Whether the table still holds this very view (ended or not).
bool is_current(const ViewRef& view)
{
    auto& all = views();
    std::lock_guard lock(all.mutex);
    auto found = all.table.find(view->line);
    return !all.ending && found != all.table.end() && found->second == view;
}

std::expected<ViewRef, std::string> launch_view(std::uint32_t line, const std::string& address, bool windowed)
{
    auto profile = web_view_profile(fmt::format("tt-line-{}", line));
    if (!profile)
        return std::unexpected(profile.error());
    auto view = std::make_shared<CaptureView>();
    view->line = line;
    view->set_page(address);
    view->windowed = windowed;
    // A strong reference in the exit callback would keep the view, and the browser it owns, alive
    // for as long as the callback is kept. If the browser ends before store_view has run,
    // is_current is false and nothing is relaunched.
    std::weak_ptr<CaptureView> weak = view;
    BrowserLaunch launch { browser_program(), browser_args(line, *profile, windowed), user_display() };
    auto browser = start_browser(launch, [weak] { on_view_browser_exit(weak); });
    if (!browser)
        return std::unexpected(browser.error());
    view->browser = *browser;
    // Headless, the blank page named at the start; with a window, its only page.
    auto page = find_page(*view->browser->pipe, windowed ? "" : "about:blank");
    if (!page) {
        view->released = true;
        end_browser(*view->browser);
        return std::unexpected(page.error());
    }
    view->page_session = page->session;
    // A raw pointer, because the handler is kept by the pipe itself: a shared reference to the
    // browser there would form a cycle.
    DevToolsPipe* pipe = view->browser->pipe.get();
    std::string page_session = page->session;
    // The browser's own events (no session) are not the page's.
    pipe->set_event_handler([pipe, page_session, line](const std::string& method, const Json& params, const std::string& session) {
        if (session.empty())
            return;
        PipeTarget target(*pipe, page_session);
        // The page's session is passed on as an empty string, and PipeTarget turns it back when a
        // command is sent. With page session A, an event from A arrives as "" and one from B as
        // "B".
        on_capture_event(target, line, method, params, session == page_session ? std::string() : session);
    });
    // The handler is already in place here, so events set off by the setup commands are not
    // missed.
    PipeTarget target(*pipe, page_session);
    setup_cdp_capture(target, address, line);
    if (windowed)
        raise_windows(launch.place, window_class(line));
    return view;
}

// Puts `view` in the table; false (and the view ended) when the program is ending.
bool store_view(const ViewRef& view)
{
    // Taken out under the lock but closed after it, since closing can wait for up to two seconds.
    ViewRef replaced;
    {
        auto& all = views();
        std::lock_guard lock(all.mutex);
        if (!all.ending) {
            auto& slot = all.table[view->line];
            replaced.swap(slot);
            slot = view;
        }
    }
    // Storing the view that is already in the table must not close it.
    if (replaced == view)
        return true;
    if (replaced)
        close_browser(*replaced, 0ms);
    // Not found when the program is ending, and also when the new browser has died in the
    // meantime; the view is closed in both cases.
    auto stored = find_view(view->line) == view;
    if (!stored)
        close_browser(*view, 0ms);
    return stored;
}

void drop_pending(std::uint32_t line)
{
    with_capture_state([line](TiktokCaptureTable& table) {
        if (auto found = table.find(line); found != table.end())
            found->second.pending.clear();
    });
}

// The same page and profile in a browser with or without a window.
void relaunch_view(const ViewRef& old, bool windowed, bool focus)
{
    // The old browser has to go first, as the new one uses the same profile. The old view stays in
    // the table meanwhile, but find_view hides it once its browser has ended.
    close_browser(*old, close_wait);
    // Pending entries are keyed by the old browser's session and request ids, which mean nothing
    // in the new one. Clearing comes after the close, when the old event handler has been dropped.
    drop_pending(old->line);
    auto made = launch_view(old->line, old->page(), windowed);
    if (!made) {
        append_app_log(fmt::format("[App] Không tạo được WebView bắt TikTok cho Line {}: {}", old->line, made.error()));
        auto& all = views();
        std::lock_guard lock(all.mutex);
        // Removes only the view that was to be replaced. The line is then without a view, and a
        // later create_tiktok_view can start afresh.
        if (auto found = all.table.find(old->line); found != all.table.end() && found->second == old)
            all.table.erase(found);
        return;
    }
    store_view(*made);
    if (focus && windowed)
        raise_windows(user_display(), window_class(old->line));
}

void set_view_mode(std::uint32_t line, bool windowed, bool focus)
{
    std::lock_guard work(view_work(line));
    // Looked up under the line's mutex, because a job that ran since this one was posted may have
    // closed or replaced the view.
    auto view = find_view(line);
    if (!view)
        return;
    if (view->windowed != windowed) {
        relaunch_view(view, windowed, focus);
        return;
    }
    if (focus && windowed)
        raise_windows(user_display(), window_class(line));
}

// A browser that ended by itself: the user closed its window (or it died). The
// view stays and goes back to headless on the page it had.
void on_view_browser_exit(std::weak_ptr<CaptureView> weak)
{
    auto view = weak.lock();
    if (!view || view->released || app_quitting())
        return;
    if (!is_current(view))
        return;
    std::uint32_t line = view->line;
    // create_tiktok_view falls back on this flag when it is given no `show`, so leaving it set
    // would bring back the window the user closed.
    with_capture_state([line](TiktokCaptureTable& table) {
        if (auto found = table.find(line); found != table.end())
            found->second.shown = false;
    });
    // Relaunching needs the line's mutex and can take seconds, so it is moved off the exit
    // callback.
    asio::post(capture_view_pool(), [view] {
        std::lock_guard work(view_work(view->line));
        // Checked again, since the view may have been closed or replaced while this job waited for
        // the mutex.
        if (is_current(view) && !view->released)
            relaunch_view(view, false, false);
    });
}

void close_view(std::uint32_t line)
{
    std::lock_guard work(view_work(line));
    ViewRef view;
    {
        auto& all = views();
        std::lock_guard lock(all.mutex);
        auto found = all.table.find(line);
        if (found == all.table.end())
            return;
        // Out of the table before the close, which can take about seven seconds: five for the
        // browser to leave by itself and two after a kill.
        view = std::move(found->second);
        all.table.erase(found);
    }
    close_browser(*view, close_wait);
}

}

asio::thread_pool& capture_view_pool()
{
    static asio::thread_pool pool(capture_view_threads);
    return pool;
}

// Jobs of one line do not overlap, but the mutex does not promise their posting order. It is not
// recursive either: a job must not call run_tiktok_view_commands or create_tiktok_view for the
// same line, as these take it themselves.
void run_capture_view_job(std::uint32_t line, std::function<void()> job)
{
    asio::post(capture_view_pool(), [line, job = std::move(job)] {
        std::lock_guard work(view_work(line));
        job();
    });
}

// Checks the form only: a letter, then letters, digits, '+', '-' or '.' up to the first colon, at
// least one character after it, and no blanks or control characters anywhere. "about:blank"
// passes; "https:" and "1a:b" do not.
bool absolute_address(std::string_view address)
{
    auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size())
        return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(address[0]))
        return false;
    for (char c : address.substr(0, colon))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters.
    for (unsigned char c : address)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

// Trims blanks at both ends and then every leading '@', so " @@shop " gives "shop". A name of
// nothing but '@' becomes empty, for which show_tiktok_view picks the general address.
std::string view_user_name(std::string_view user)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!user.empty() && blank(user.front()))
        user.remove_prefix(1);
    while (!user.empty() && blank(user.back()))
        user.remove_suffix(1);
    while (!user.empty() && user.front() == '@')
        user.remove_prefix(1);
    return std::string(user);
}

void create_tiktok_view(std::uint32_t line, const std::string& address, std::optional<bool> show)
{
    if (!absolute_address(address))
        return;
    bool blank = address == "about:blank";
    // An explicit `show` wins, then the line's recorded flag; a line without a record counts as
    // hidden.
    bool resolved = show.value_or(capture_record(line).value_or(TiktokCaptureRecord {}).shown);

    std::lock_guard work(view_work(line));
    if (auto view = find_view(line)) {
        // Set before the mode check, because relaunch_view opens whatever page() returns.
        view->set_page(address);
        // A window is not taken away just because a new address arrives: windowed, with `resolved`
        // false and a real page, the view is only retargeted. With about:blank it is relaunched
        // headless.
        if (resolved != view->windowed && (resolved || blank)) {
            relaunch_view(view, resolved, show == true);
            return;
        }
        PipeTarget target(*view->browser->pipe, view->page_session);
        retarget_capture_view(target, address, block_video_enabled());
        if (resolved && show == true)
            raise_windows(user_display(), window_class(line));
        return;
    }
    // A blank page that nobody is to see needs no browser.
    if (blank && !resolved)
        return;
    // No return lies between this mark and the unregister call at the end, so a failed launch
    // clears it too.
    if (!begin_creation(line))
        return;
    auto made = launch_view(line, address, resolved);
    if (!made) {
        append_app_log(fmt::format("[App] Không tạo được WebView bắt TikTok cho Line {}: {}", line, made.error()));
    } else if (store_view(*made)) {
        append_app_log(fmt::format("[TikTok-WV] Khởi tạo bộ bắt LIVE trên máy cho Line {}", line));
    }
    unregister_tiktok_view(line);
}

void run_tiktok_view_commands(const std::vector<TiktokViewCommand>& commands)
{
    for (const auto& command : commands) {
        if (command.address == close_view_address)
            close_view(command.line);
        else
            create_tiktok_view(command.line, command.address, command.show);
    }
}

Json show_tiktok_view(std::uint32_t line, bool show, const std::string& user)
{
    if (line == 0)
        line = 1;
    std::string target;
    with_capture_state([&](TiktokCaptureTable& table) {
        // Creates the record if there is none, so the wish to show the line is kept even before it
        // has a browser.
        auto& record = table[line];
        record.shown = show;
        std::string name = record.channel.empty() ? view_user_name(user) : record.channel;
        target = name.empty() ? general_live_address() : channel_live_address(name);
    });
    // An existing view keeps its page and only changes mode; the target serves a new view. Hiding
    // a line without a view starts nothing.
    if (find_view(line))
        asio::post(capture_view_pool(), [line, show] { set_view_mode(line, show, show); });
    else if (show)
        asio::post(capture_view_pool(), [line, target] { create_tiktok_view(line, target, true); });
    // Reports the new shown flag at once, while the browser work is still queued on the pool.
    return tiktok_view_status();
}

Json set_block_video(bool on)
{
    settings_load();
    settings_update([on](Json& settings) {
        if (settings.is_object())
            settings["ttBlockVideo"] = on;
    });
    mark_settings_dirty();
    // The setting is changed first, so a view retargeted from here on reads the new value. The
    // list is a copy, and no capture lock is held while the commands go out.
    for (auto line : capture_lines()) {
        if (auto view = find_view(line)) {
            PipeTarget target(*view->browser->pipe, view->page_session);
            apply_video_block(target, on);
        }
    }
    return tiktok_view_status();
}

std::optional<CaptureViewFacts> capture_view_facts(std::uint32_t line)
{
    auto view = find_view(line);
    if (!view)
        return std::nullopt;
    return CaptureViewFacts { view->browser->pid, view->page(), view->windowed };
}

namespace {

// Marks the end and empties the table under one lock, so no view can be stored in between. A
// second call gets an empty map.
std::map<std::uint32_t, ViewRef> take_all_views()
{
    std::map<std::uint32_t, ViewRef> ending;
    auto& all = views();
    std::lock_guard lock(all.mutex);
    all.ending = true;
    ending.swap(all.table);
    return ending;
}

}

// Takes no line's mutex, so a launch under way cannot hold up the program's end; store_view closes
// that view when it finds the table ending.
void end_all_capture_views()
{
    auto ending = take_all_views();
    // Each gets the chance to write its profile; the program's end is close behind.
    for (auto& [line, view] : ending) {
        view->released = true;
        forget_capture_view(*view);
        if (!view->browser->ended)
            view->browser->pipe->post("Browser.close", Json::object());
    }
    // One deadline for all: every browser has already been asked to close, so they shut down side
    // by side. If the first takes 1.4 s, the second has 0.1 s left.
    auto deadline = Clock::now() + 1500ms;
    for (auto& [line, view] : ending) {
        while (!view->browser->ended && Clock::now() < deadline)
            std::this_thread::sleep_for(25ms);
        end_browser(*view->browser);
    }
}

// Ends the browsers without asking them to close or waiting, so they get no time to write their
// profiles. After end_all_capture_views it finds nothing left to do.
void kill_capture_browsers()
{
    for (auto& [line, view] : take_all_views()) {
        view->released = true;
        end_browser(*view->browser);
    }
}
