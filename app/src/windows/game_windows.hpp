#pragma once
// The game windows: one browser per line showing the core's game page of that
// line, with the overlay and fan board put into every document. The registry
// and the openings under way are process-wide tables, each behind its own lock,
// never held across a wait.
#include "base/runtime.hpp"
#include "windows/browser_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

// What a game window opens from: the line, the port of its core and its sound output.
struct GameWindowRequest {
    std::uint32_t line = 0;
    std::optional<std::uint16_t> port; // none usable: the core's own port, as it is at the opening
    std::string out_key;
};
// The request a line's row of `lines.list` (or the page's copy of one) makes; nothing
// without a usable line number.
std::optional<GameWindowRequest> game_window_request(const Json& item);

struct GameWindowEntry {
    std::string label;
    std::string url;
    std::string frame_preset;
    std::string last_overlay;
    std::chrono::steady_clock::time_point last_overlay_at;
    std::int32_t duck_count = 0;
    // What stands behind the label here: the browser, its page session, where it lives.
    std::shared_ptr<BrowserProcess> browser;
    std::string session;
    std::string target;
    XDisplayPlace place;
    bool shown = false;
    GameWindowRequest request;
};

// A window as its users see it: alive while its browser runs.
struct GameWindow {
    std::string label;
    std::shared_ptr<BrowserProcess> browser;
    std::string session;
    std::string target;
    XDisplayPlace place;
};

// Every close of a window counts. An opening acts on what its caller read before it (a
// list of lines, a window's request), and a close of its line after that reading, a
// game's stop say, wins: the opening then ends without a window. `closings_seen` is
// the count at the caller's reading; without one, the count at the opening's start.
std::uint64_t game_window_closings();
asio::awaitable<void> open_game_window(GameWindowRequest request, std::optional<std::uint64_t> closings_seen = std::nullopt);
// Opens the line's window again when it has one.
asio::awaitable<void> reload_game_window(GameWindowRequest request);
asio::awaitable<void> close_game_window(std::uint32_t line);
// Takes the line's window down to build it again; not counted as a close.
asio::awaitable<void> close_game_window_to_rebuild(std::uint32_t line);
// Until an opening of the line under way (if any) has ended, with its window or without.
asio::awaitable<void> await_game_window_opening(std::uint32_t line);
asio::awaitable<void> destroy_all_game_windows();
asio::awaitable<void> focus_game_window(std::uint32_t line);
std::optional<GameWindow> find_game_window(std::uint32_t line);
// Whether the line still has its window as the automatic opening sees it: its browser
// runs, answering or not. A browser's pipe closes before the browser is reaped; the
// line's entry and its automatic opening are settled only then, and until then the
// window must not look gone, or it is opened again before its end turns that off.
bool game_window_present(std::uint32_t line);
// Fire and forget, in the page's top document.
void eval_in_game_window(std::uint32_t line, const std::string& script);
// The value of an expression in the page (awaited promise), for the program's own checks.
asio::awaitable<std::expected<Json, std::string>> evaluate_in_game_window(std::uint32_t line, std::string expression);
// The page's inner size as "{w}x{h}", or "" when it cannot be read.
std::string game_window_inner_size(const GameWindow& window);
// Moves and sizes a window; a failure is ignored.
void place_game_window(const GameWindow& window, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);

struct RegistryRow {
    std::uint32_t line;
    std::string label;
    std::string frame_preset;
    bool shown;
};
std::vector<RegistryRow> game_window_rows();
std::optional<GameWindowEntry> game_window_entry(std::uint32_t line);
void clear_opening_line(std::uint32_t line);
std::uint64_t take_sequence_value();
// The browser's profile folder of a line (private to this user).
std::expected<fs::path, std::string> game_window_profile(std::uint32_t line);
// The X class of a line's game window; the same for every window the line gets.
std::string game_window_class(std::uint32_t line);
// The line's duck count after the step (never below 0), or nothing without an entry.
std::optional<std::int32_t> change_duck_count(std::uint32_t line, std::int32_t step);
std::vector<std::uint32_t> game_window_lines();
// Whether the overlay text goes out now: it changed, or the board is on and `refresh` has passed.
// A send is recorded; nothing without an entry.
bool take_overlay_turn(std::uint32_t line, const std::string& text, bool on, std::chrono::steady_clock::duration refresh);
// A profile folder `name` beside the game windows' ones (private to this user).
std::expected<fs::path, std::string> web_view_profile(const std::string& name);

struct PageSession {
    std::string target;
    std::string session;
};
// The browser's first page (with that address, when one is given), attached in
// flat mode; waits up to 60 s for one while the browser lives.
std::expected<PageSession, std::string> find_page(DevToolsPipe& pipe, std::string_view url = {});
