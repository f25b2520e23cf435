#include "windows/game_windows.hpp"

#include "base/app_log.hpp"
#include "base/async_turn.hpp"
#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/pause.hpp"
#include "core/core_port.hpp"
#include "platform/private_dir.hpp"
#include "shell/app.hpp"
#include "windows/browser_profile.hpp"
#include "windows/frame_presets.hpp"
#include "windows/game_window_script.hpp"
#include "windows/hidden_display.hpp"
#include "windows/opening_marks.hpp"
#include "windows/shared_state.hpp"
#include "windows/x11_display.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Registry {
    std::mutex mutex;
    std::map<std::uint32_t, GameWindowEntry> entries;
    std::uint64_t closings = 0;
    // The count of closings at each line's last close.
    std::map<std::uint32_t, std::uint64_t> closed_at;
};

// Under the registry's lock.
bool closed_after(const Registry& table, std::uint32_t line, std::uint64_t seen)
{
    auto found = table.closed_at.find(line);
    return found != table.closed_at.end() && found->second > seen;
}

Registry& registry()
{
    static Registry value;
    return value;
}

bool closed_since(std::uint32_t line, std::uint64_t seen)
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    return closed_after(table, line, seen);
}

OpeningMarks& opening_lines()
{
    static OpeningMarks value;
    return value;
}

// False when an opening of the line began less than 10 s ago.
bool mark_opening(std::uint32_t line)
{
    return opening_lines().mark(line);
}

// Openings of one line take turns: one that outlived its mark waits for the one
// before it instead of starting a second browser on the line's profile.
AsyncTurn& opening_turn(std::uint32_t line)
{
    static std::mutex mutex;
    static std::map<std::uint32_t, std::unique_ptr<AsyncTurn>> turns;
    std::lock_guard lock(mutex);
    auto& turn = turns[line];
    if (!turn)
        turn = std::make_unique<AsyncTurn>();
    return *turn;
}

struct OpeningMark {
    std::uint32_t line;
    ~OpeningMark() { clear_opening_line(line); }
};


std::vector<std::string> browser_args(std::uint32_t line, const fs::path& profile, std::uint32_t width,
                                      std::uint32_t height, const WindowPlacement& place)
{
    std::vector<std::string> args {
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-sync",
        "--password-store=basic",
        "--class=" + game_window_class(line),
        // Nothing of the browser may come up over the page, which goes out in the stream:
        // a profile whose last browser was killed offers no restore of its pages, a page
        // asking for a permission is refused without a prompt (the line's own page is
        // granted what it needs beforehand), notifications and error dialogs stay out.
        // The translate offer has no switch in this browser; the profile's settings and
        // the page's own marks keep it out.
        "--hide-crash-restore-bubble",
        "--deny-permission-prompts",
        "--disable-notifications",
        "--noerrdialogs",
        "--force-device-scale-factor=1",
        fmt::format("--window-size={},{}", width, height),
        fmt::format("--window-position={},{}", place.x, place.y),
        "--autoplay-policy=no-user-gesture-required",
        "--disable-renderer-backgrounding",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
    };
    // The browser's sandbox refuses to start for root; for everyone else it stays on.
    // Without the sandbox it warns in a bar above the page, which the test mode leaves out.
    if (::geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");
    }
    // A window of its own without tabs, address bar or menus; the browser takes only
    // web addresses for one ("about:blank" gives an ordinary browser window).
    args.push_back("--app=data:text/html,");
    return args;
}

}

std::expected<PageSession, std::string> find_page(DevToolsPipe& pipe, std::string_view url)
{
    // A loaded machine can take long to bring a browser up; while it lives it is waited for.
    auto deadline = Clock::now() + 60s;
    std::string last_error = "không thấy trang";
    while (Clock::now() < deadline) {
        auto targets = pipe.call("Target.getTargets", Json::object());
        if (!targets) {
            if (!pipe.open())
                return std::unexpected(targets.error());
            last_error = targets.error();
        } else {
            for (const auto& info : targets->value("targetInfos", Json::array())) {
                if (info.value("type", "") != "page" || (!url.empty() && info.value("url", "") != url))
                    continue;
                std::string target = info.value("targetId", "");
                auto attached = pipe.call("Target.attachToTarget", { { "targetId", target }, { "flatten", true } });
                if (!attached)
                    return std::unexpected(attached.error());
                return PageSession { target, attached->value("sessionId", "") };
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::unexpected(last_error);
}

namespace {

// Only the line's own page may learn the output names and choose one; no other
// origin gets a permission, and nothing grants it without asking.
void grant_output_permissions(DevToolsPipe& pipe, std::uint16_t port)
{
    std::string origin = fmt::format("http://127.0.0.1:{}", port);
    auto granted = pipe.call("Browser.grantPermissions",
                             { { "permissions", { "audioCapture", "speakerSelection" } }, { "origin", origin } });
    if (!granted)
        pipe.call("Browser.grantPermissions", { { "permissions", { "audioCapture" } }, { "origin", origin } });
}

std::expected<PageSession, std::string> prepare_page(BrowserProcess& browser, const std::string& script,
                                                     std::uint16_t port, const std::string& url)
{
    auto page = find_page(*browser.pipe);
    if (!page)
        return page;
    auto& pipe = *browser.pipe;
    if (auto enabled = pipe.call("Page.enable", Json::object(), page->session); !enabled)
        return std::unexpected(enabled.error());
    if (auto added = pipe.call("Page.addScriptToEvaluateOnNewDocument", { { "source", script } }, page->session); !added)
        return std::unexpected(added.error());
    grant_output_permissions(pipe, port);
    // A page that starts a download would get the browser's download bubble over the game.
    if (auto denied = pipe.call("Browser.setDownloadBehavior", { { "behavior", "deny" } }); !denied)
        append_app_log(fmt::format("[App] Cửa sổ game không chặn được tải file: {}", denied.error()));
    pipe.call("Page.navigate", { { "url", url } }, page->session);
    return page;
}

std::optional<std::pair<long, long>> inner_size(DevToolsPipe& pipe, const std::string& session)
{
    auto value = pipe.call("Runtime.evaluate",
                           { { "expression", "[window.innerWidth, window.innerHeight]" }, { "returnByValue", true } },
                           session, 3s);
    if (!value)
        return std::nullopt;
    const auto& pair = (*value)["result"]["value"];
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number())
        return std::nullopt;
    return std::pair { pair[0].get<long>(), pair[1].get<long>() };
}

asio::awaitable<void> await_browser_end(BrowserProcess& browser, Clock::duration limit)
{
    for (auto until = Clock::now() + limit; !browser.ended && Clock::now() < until;)
        co_await pause_for(50ms);
}

// Asked to close, the browser records its session as ended normally; one that
// does not end in time is killed. The line's next browser opens the same
// profile: while this one still runs, the new one would hand its page over to
// it and quit at once.
asio::awaitable<void> end_browser_cleanly(BrowserProcess& browser)
{
    if (browser.pipe->open()) {
        browser.pipe->post("Browser.close", Json::object());
        co_await await_browser_end(browser, 3s);
    }
    end_browser(browser);
    co_await await_browser_end(browser, 5s);
}

// A browser of the line's profile that is not ours any more (one that outlived
// its window, say) is waited for a moment and then ended, so the new one does
// not hand its page over to it. The profile's settings are settled before the new one reads them.
asio::awaitable<void> wait_for_profile(fs::path profile)
{
    auto holder = [profile] { return profile_holder(profile); };
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
        if (!co_await run_blocking(holder))
            break;
        co_await pause_for(100ms);
    }
    if (auto pid = co_await run_blocking(holder)) {
        ::kill(*pid, SIGKILL);
        for (auto until = Clock::now() + 5s; Clock::now() < until;) {
            if (!co_await run_blocking(holder))
                break;
            co_await pause_for(100ms);
        }
    }
    auto settle = [profile] { settle_profile_settings(profile); };
    co_await run_blocking(std::move(settle));
}

bool holds_label(std::uint32_t line, const std::string& label)
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(line);
    return found != table.entries.end() && found->second.label == label;
}

void on_game_window_event(const std::string& label, std::uint32_t line)
{
    // A close of the program's own takes the entry first; a newer window has another label.
    if (!holds_label(line, label))
        return;
    // Closed by the user, or its browser died: it stays closed until the streamer opens
    // it again. Turned off before the entry goes: the line watch looks at the window
    // first and at the setting after, so it never finds the window gone and the opening on.
    if (!app_quitting())
        store_auto_open(line, false);
    std::optional<GameWindowEntry> removed;
    {
        auto& table = registry();
        std::lock_guard lock(table.mutex);
        auto found = table.entries.find(line);
        if (found == table.entries.end() || found->second.label != label)
            return;
        removed = std::move(found->second);
        table.entries.erase(found);
    }
}

GameWindow window_of(const GameWindowEntry& entry)
{
    return GameWindow { entry.label, entry.browser, entry.session, entry.target, entry.place };
}

bool window_gone(const GameWindow& window)
{
    return window.browser->ended || !window.browser->pipe->open();
}

// The page's size once it answers: a page that is just being replaced by the
// game's own answers a moment later. Nothing when the window has gone meanwhile.
std::optional<std::pair<long, long>> answered_inner_size(const GameWindow& window)
{
    for (int attempt = 0; attempt < 5 && !window_gone(window); ++attempt) {
        if (auto size = inner_size(*window.browser->pipe, window.session))
            return size;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

void log_window_size(std::uint32_t line, const GameWindow& window, std::uint32_t width, std::uint32_t height, double scale)
{
    auto measured = answered_inner_size(window);
    // A window that another opening replaced before it could be measured has no size
    // to give; the one that replaced it logs its own.
    if (!measured && window_gone(window))
        return;
    std::string size = measured ? fmt::format("{}×{}", measured->first, measured->second) : std::string {};
    append_app_log(fmt::format("[App] Cửa sổ live Line {}: {} px (khung {}×{}, DPI {}%)", line, size, width, height,
                               static_cast<long>(std::lround(scale * 100))));
}

}

void clear_opening_line(std::uint32_t line)
{
    opening_lines().clear(line);
}

std::string game_window_class(std::uint32_t line)
{
    return fmt::format("fernwick-game-{}", line);
}

std::optional<std::int32_t> change_duck_count(std::uint32_t line, std::int32_t step)
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(line);
    if (found == table.entries.end())
        return std::nullopt;
    std::int64_t sum = static_cast<std::int64_t>(found->second.duck_count) + step;
    found->second.duck_count = sum < 1 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX));
    return found->second.duck_count;
}

std::vector<std::uint32_t> game_window_lines()
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    std::vector<std::uint32_t> lines;
    for (const auto& [line, entry] : table.entries)
        lines.push_back(line);
    return lines;
}

bool take_overlay_turn(std::uint32_t line, const std::string& text, bool on, std::chrono::steady_clock::duration refresh)
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(line);
    if (found == table.entries.end())
        return false;
    auto& entry = found->second;
    auto now = Clock::now();
    if (text != entry.last_overlay) {
        entry.last_overlay = text;
        entry.last_overlay_at = now;
        return true;
    }
    if (on && now - entry.last_overlay_at >= refresh) {
        entry.last_overlay_at = now;
        return true;
    }
    return false;
}

std::uint64_t take_sequence_value()
{
    static std::mutex mutex;
    static std::uint64_t counter = 0;
    std::lock_guard lock(mutex);
    return ++counter;
}

std::expected<fs::path, std::string> web_view_profile(const std::string& name)
{
    fs::path base;
    if (auto data = environment::xdg_folder("XDG_DATA_HOME"); data && data->starts_with('/'))
        base = *data;
    else if (auto home = environment::home(); home && home->starts_with('/'))
        base = fs::path(*home) / ".local" / "share";
    else
        return std::unexpected("không có thư mục dữ liệu của người dùng");
    std::error_code error;
    fs::create_directories(base, error);
    auto own = ensure_private_dir(base / "vn.fernwick.desk");
    if (!own)
        return own;
    auto views = ensure_private_dir(*own / "FernwickWebView");
    if (!views)
        return views;
    return ensure_private_dir(*views / name);
}

std::expected<fs::path, std::string> game_window_profile(std::uint32_t line)
{
    return web_view_profile(fmt::format("line-{}", line));
}

std::optional<GameWindow> find_game_window(std::uint32_t line)
{
    auto entry = game_window_entry(line);
    if (!entry || !entry->browser || entry->browser->ended || !entry->browser->pipe->open())
        return std::nullopt;
    return window_of(*entry);
}

bool game_window_present(std::uint32_t line)
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(line);
    return found != table.entries.end() && found->second.browser && !found->second.browser->ended;
}

std::optional<GameWindowEntry> game_window_entry(std::uint32_t line)
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(line);
    if (found == table.entries.end())
        return std::nullopt;
    return found->second;
}

std::vector<RegistryRow> game_window_rows()
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    std::vector<RegistryRow> rows;
    for (const auto& [line, entry] : table.entries)
        rows.push_back({ line, entry.label, entry.frame_preset, entry.shown });
    return rows;
}

std::string game_window_inner_size(const GameWindow& window)
{
    auto size = inner_size(*window.browser->pipe, window.session);
    return size ? fmt::format("{}x{}", size->first, size->second) : std::string {};
}

void place_game_window(const GameWindow& window, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height)
{
    auto& pipe = *window.browser->pipe;
    auto found = pipe.call("Browser.getWindowForTarget", { { "targetId", window.target } });
    if (!found)
        return;
    // The browser sizes its outer window; the frame around the page is added so the page gets the frame size.
    long extra_width = 0, extra_height = 0;
    const auto& bounds = (*found)["bounds"];
    if (auto inner = inner_size(pipe, window.session); inner && bounds.is_object()) {
        extra_width = std::max(0L, bounds.value("width", 0L) - inner->first);
        extra_height = std::max(0L, bounds.value("height", 0L) - inner->second);
    }
    pipe.call("Browser.setWindowBounds",
              { { "windowId", (*found)["windowId"] },
                { "bounds", { { "left", x }, { "top", y }, { "width", width + extra_width }, { "height", height + extra_height } } } });
    // The outer size settles a moment later; the page's size tells when.
    for (int wait = 0; wait < 40; ++wait) {
        auto inner = inner_size(pipe, window.session);
        if (!inner || (inner->first == static_cast<long>(width) && inner->second == static_cast<long>(height)))
            break;
        std::this_thread::sleep_for(50ms);
    }
}

std::optional<GameWindowRequest> game_window_request(const Json& item)
{
    if (!item.is_object() || !item.contains("id"))
        return std::nullopt;
    auto id = whole_number(item["id"]);
    if (!id || static_cast<std::uint32_t>(*id) == 0)
        return std::nullopt;
    GameWindowRequest request;
    request.line = static_cast<std::uint32_t>(*id);
    auto port = item.contains("port") ? whole_number(item["port"]) : std::nullopt;
    if (port && *port > 0 && *port <= 65535)
        request.port = static_cast<std::uint16_t>(*port);
    auto key = item.find("outKey");
    if (key != item.end() && key->is_string())
        request.out_key = key->get<std::string>();
    return request;
}

std::uint64_t game_window_closings()
{
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    return table.closings;
}

asio::awaitable<void> open_game_window(GameWindowRequest request, std::optional<std::uint64_t> closings_seen)
{
    std::uint32_t line = request.line;
    if (line == 0)
        co_return;
    std::uint64_t seen = closings_seen.value_or(game_window_closings());
    if (!mark_opening(line)) {
        append_app_log(fmt::format("[App] Bỏ qua lệnh mở cửa sổ Line {} lần 2 (đang mở)", line));
        co_return;
    }
    OpeningMark mark { line };
    auto turn = co_await opening_turn(line).take();
    // Closed while this opening waited for its turn: what it was asked to open is stale.
    if (closed_since(line, seen))
        co_return;
    std::uint16_t port = request.port.value_or(core_port());
    std::string url = game_page_address(port, static_cast<std::uint64_t>(now_ms()), request.out_key);
    std::string preset = current_frame_preset();
    auto [width, height] = *frame_preset_size(preset);
    bool shown = is_live_shown(line);

    auto entry = game_window_entry(line);
    if (entry && entry->frame_preset == preset && entry->shown == shown) {
        if (auto window = find_game_window(line)) {
            {
                auto& table = registry();
                std::lock_guard lock(table.mutex);
                auto again = table.entries.find(line);
                if (again != table.entries.end()) {
                    again->second.url = url;
                    again->second.last_overlay.clear();
                    again->second.request = request;
                }
            }
            window->browser->pipe->post("Page.navigate", { { "url", url } }, window->session);
            co_return;
        }
    }
    co_await close_game_window_to_rebuild(line);

    std::string label = fmt::format("game-{}-{}", line, take_sequence_value());
    auto fail = [line](const std::string& error) {
        append_app_log(fmt::format("[App] Không mở được cửa sổ game Line {}: {}", line, error));
    };
    std::expected<XDisplayPlace, std::string> place = user_display();
    if (!shown)
        place = co_await run_blocking([] { return hidden_display(); });
    if (!place) {
        fail(place.error());
        co_return;
    }
    auto profile = game_window_profile(line);
    if (!profile) {
        fail(profile.error());
        co_return;
    }
    // Work with captures is named first: a lambda temporary inside co_await is not safe with this compiler.
    auto read_monitors = [place = *place] { return list_monitors(place); };
    auto monitors = co_await run_blocking(std::move(read_monitors));
    WindowPlacement where = place_window(monitors.value_or(std::vector<Monitor> {}), shown, line, width);
    std::string script = game_window_script(preview_port(), line);

    co_await wait_for_profile(*profile);
    BrowserLaunch launch { browser_program(), browser_args(line, *profile, width, height, where), *place };
    auto browser = start_browser(launch, [label, line] { on_game_window_event(label, line); });
    if (!browser) {
        fail(browser.error());
        co_return;
    }
    auto prepare = [browser = *browser, script, port, url] { return prepare_page(*browser, script, port, url); };
    auto page = co_await run_blocking(std::move(prepare));
    if (!page) {
        end_browser(**browser);
        fail(page.error());
        co_return;
    }

    GameWindowEntry made;
    made.label = label;
    made.url = url;
    made.frame_preset = preset;
    made.last_overlay_at = Clock::now();
    made.browser = *browser;
    made.session = page->session;
    made.target = page->target;
    made.place = *place;
    made.shown = shown;
    made.request = request;
    GameWindow window = window_of(made);
    std::optional<GameWindowEntry> replaced;
    bool closed = false;
    {
        auto& table = registry();
        std::lock_guard lock(table.mutex);
        // Checked where the entry goes in, under the lock a close takes: a close
        // either comes before and wins here, or after and finds the entry.
        closed = closed_after(table, line, seen);
        if (!closed) {
            auto& slot = table.entries[line];
            if (slot.browser && slot.label != label)
                replaced = std::move(slot);
            slot = std::move(made);
        }
    }
    // Closed while the browser came up: the window the closer ended must not come back.
    if (closed) {
        co_await end_browser_cleanly(**browser);
        co_return;
    }
    // An opening that ran past the 10 s mark beside this one leaves no browser behind.
    if (replaced && replaced->browser)
        end_browser(*replaced->browser);

    auto settle = [window, where, width, height, line, place = *place] {
        make_borderless(place, game_window_class(line));
        place_game_window(window, where.x, where.y, width, height);
        make_click_through(place, game_window_class(line));
        log_window_size(line, window, width, height, where.scale);
    };
    co_await run_blocking(std::move(settle));
}

asio::awaitable<void> reload_game_window(GameWindowRequest request)
{
    if (game_window_entry(request.line))
        co_await open_game_window(std::move(request));
}

namespace {

// A counted close is recorded also without an entry: an opening under way has none yet.
asio::awaitable<void> take_down_game_window(std::uint32_t line, bool counted)
{
    std::optional<GameWindowEntry> removed;
    {
        auto& table = registry();
        std::lock_guard lock(table.mutex);
        if (counted)
            table.closed_at[line] = ++table.closings;
        auto found = table.entries.find(line);
        if (found == table.entries.end())
            co_return;
        removed = std::move(found->second);
        table.entries.erase(found);
    }
    if (removed->browser)
        co_await end_browser_cleanly(*removed->browser);
}

}

asio::awaitable<void> close_game_window(std::uint32_t line)
{
    co_await take_down_game_window(line, true);
}

asio::awaitable<void> close_game_window_to_rebuild(std::uint32_t line)
{
    co_await take_down_game_window(line, false);
}

asio::awaitable<void> await_game_window_opening(std::uint32_t line)
{
    auto turn = co_await opening_turn(line).take();
}

asio::awaitable<void> destroy_all_game_windows()
{
    std::vector<std::uint32_t> lines;
    {
        auto& table = registry();
        std::lock_guard lock(table.mutex);
        for (const auto& [line, entry] : table.entries)
            lines.push_back(line);
    }
    for (auto line : lines)
        co_await close_game_window(line);
}

asio::awaitable<void> focus_game_window(std::uint32_t line)
{
    auto window = find_game_window(line);
    if (!window)
        co_return;
    auto raise = [window = *window, line] { raise_windows(window.place, game_window_class(line)); };
    co_await run_blocking(std::move(raise));
}

void eval_in_game_window(std::uint32_t line, const std::string& script)
{
    if (auto window = find_game_window(line))
        window->browser->pipe->post("Runtime.evaluate", { { "expression", script } }, window->session);
}

asio::awaitable<std::expected<Json, std::string>> evaluate_in_game_window(std::uint32_t line, std::string expression)
{
    auto window = find_game_window(line);
    if (!window)
        co_return std::unexpected("không có cửa sổ game");
    auto evaluate = [window = *window, expression]() -> std::expected<Json, std::string> {
        auto value = window.browser->pipe->call(
            "Runtime.evaluate", { { "expression", expression }, { "returnByValue", true }, { "awaitPromise", true } },
            window.session);
        if (!value)
            return std::unexpected(value.error());
        if (value->contains("exceptionDetails"))
            return std::unexpected((*value)["exceptionDetails"].value("text", std::string("lỗi")) + " "
                                   + (*value)["exceptionDetails"]["exception"].value("description", std::string()));
        return (*value)["result"].value("value", Json());
    };
    co_return co_await run_blocking(std::move(evaluate));
}
