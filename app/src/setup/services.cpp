/*
 * Connects the line watch to the preview record and gives the overlay push its data builder. A
 * question for current lines is answered from the stored record while that is recent, and by a new
 * process scan once it has aged.
 */
#include "setup/services.hpp"

#include "windows/line_watch.hpp"

#include <chrono>

boost::asio::awaitable<void> push_overlay_data()
{
    co_await push_overlay_data(build_overlay_data);
}

namespace {

boost::asio::awaitable<std::vector<std::uint32_t>> current_preview_lines()
{
    auto [lines, scanned_at] = stored_preview_lines();
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The process scan is costly: at most one every 15 s.
    if (now.count() - scanned_at >= 15001)
        co_return co_await list_preview_lines();
    co_return lines;
}

}

void fill_line_watch_hooks()
{
    set_line_watch_hooks(LineWatchHooks {
        .preview_lines = current_preview_lines,
        .stored_preview_lines = [] { return stored_preview_lines().first; },
        .lines_stored = [] { sync_reader_voice(false); },
    });
}

