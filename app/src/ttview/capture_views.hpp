#pragma once
// The capture views: one browser per line on the channel's live page, with a
// profile of its own that keeps the TikTok login. A hidden view is a headless,
// muted browser; showing it starts that browser again with a window on the
// user's display (same profile, same page), and hiding or the user's close goes
// back to headless. Views are found by line, and nothing else holds them.
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

struct TiktokViewCommand {
    std::string address; // "__CLOSE__" ends the view
    std::uint32_t line = 0;
    std::optional<bool> show; // absent: the line's `shown` decides
};

inline constexpr std::string_view close_view_address = "__CLOSE__";

// The views' own threads: their jobs wait seconds on browsers, which would
// hold up the runtime's pool for blocking work (opening a game window, say).
boost::asio::thread_pool& capture_view_pool();
// Runs `job` on those threads, after every earlier job of the same line and
// beside the jobs of other lines.
void run_capture_view_job(std::uint32_t line, std::function<void()> job);

// Blocking: runs on the views' own threads, never on a runtime worker.
void create_tiktok_view(std::uint32_t line, const std::string& address, std::optional<bool> show);
void run_tiktok_view_commands(const std::vector<TiktokViewCommand>& commands);

// The channels: none waits for a browser.
Json show_tiktok_view(std::uint32_t line, bool show, const std::string& user);
Json set_block_video(bool on);

// Whether a text is an absolute address ("about:blank" is one).
bool absolute_address(std::string_view address);
// The name a `ttwv:show` user text gives: trimmed, leading "@" taken off.
std::string view_user_name(std::string_view user);

// What a test may look at: the page address last loaded, and whether the view has a window.
struct CaptureViewFacts {
    int pid = 0;
    std::string address;
    bool windowed = false;
};
std::optional<CaptureViewFacts> capture_view_facts(std::uint32_t line);

// The end of the program: every view's browser ends, and none starts again.
void end_all_capture_views();
// The same at once, without the chance to write the profile (a stop signal).
void kill_capture_browsers();
