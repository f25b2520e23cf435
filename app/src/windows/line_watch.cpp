/*
 * Keeps the game windows in step with the core's lines. A loop asks the core for its list, stores
 * a copy for the other parts, then closes the window of a line without a game and opens one for a
 * line whose game has none. The hooks tell it which lines have a preview browser; unset, they
 * count as no such lines. The status replies read the same window registry and change nothing in
 * it.
 */
#include "windows/line_watch.hpp"

#include "base/environment.hpp"
#include "base/pause.hpp"
#include "core/core_port.hpp"
#include "core/core_rpc.hpp"
#include "core/core_status.hpp"
#include "settings/settings.hpp"
#include "windows/frame_presets.hpp"
#include "windows/game_windows.hpp"
#include "windows/omni_auto_start.hpp"
#include "windows/shared_state.hpp"

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;

// Gives 0 for a missing or unusable id: 3 gives 3, while -1, 2.5 and "3" give 0.
std::uint32_t line_of(const Json& item)
{
    if (!item.is_object() || !item.contains("id"))
        return 0;
    auto id = whole_number(item["id"]);
    return id ? static_cast<std::uint32_t>(*id) : 0;
}

bool runs_game(const Json& item)
{
    return item.is_object() && item.contains("game") && !item["game"].is_null();
}

LineWatchHooks& line_watch_hooks()
{
    static LineWatchHooks hooks;
    return hooks;
}

std::vector<std::uint32_t> stored_preview_lines_now()
{
    auto& hooks = line_watch_hooks();
    return hooks.stored_preview_lines ? hooks.stored_preview_lines() : std::vector<std::uint32_t> {};
}

}

void set_line_watch_hooks(LineWatchHooks hooks)
{
    line_watch_hooks() = std::move(hooks);
}

bool auto_open_on(const Json& auto_open, std::uint32_t line)
{
    if (!auto_open.is_object())
        return true;
    auto found = auto_open.find(std::to_string(line));
    if (found == auto_open.end() || !found->is_boolean())
        return true;
    return found->get<bool>();
}

bool should_open_window(const Json& item, const Json& auto_open, const std::vector<std::uint32_t>& preview_lines)
{
    std::uint32_t line = line_of(item);
    if (!auto_open_on(auto_open, line))
        return false;
    auto output = item.find("output");
    if (output != item.end() && output->is_string() && output->get<std::string>() == "source")
        return false;
    return std::find(preview_lines.begin(), preview_lines.end(), line) == preview_lines.end();
}

asio::awaitable<bool> watch_lines_pass()
{
    if (!core_is_up())
        co_return false;
    // Counted before the list is asked for: a window closed after this, while the
    // answer was on its way, is not opened again from a list that predates the close.
    std::uint64_t closings = game_window_closings();
    auto answer = co_await core_rpc(core_port(), "lines.list", nullptr, 3000);
    // A failed answer ends the pass before the cache or a window is touched, so a silent core does
    // not look like a core without games.
    if (!answer)
        co_return false;
    std::vector<Json> items;
    if (answer->is_array())
        items.assign(answer->begin(), answer->end());
    // Handed over as a copy, since the loop below still walks `items` across its waits.
    replace_lines_cache(items);
    auto& hooks = line_watch_hooks();
    if (hooks.lines_stored)
        hooks.lines_stored();
    auto_start_omni(items);
    std::vector<std::uint32_t> preview_lines;
    if (hooks.preview_lines)
        preview_lines = co_await hooks.preview_lines();
    for (const auto& item : items) {
        std::uint32_t line = line_of(item);
        bool has_window = game_window_present(line);
        if (!runs_game(item)) {
            if (has_window)
                co_await close_game_window(line);
            continue;
        }
        if (has_window)
            continue;
        // The setting is read anew for each line: closing or opening an earlier one may have
        // waited, and the user's choice can change meanwhile.
        if (!should_open_window(item, settings_get("autoOpen"), preview_lines))
            continue;
        if (auto request = game_window_request(item))
            co_await open_game_window(std::move(*request), closings);
    }
    co_return true;
}

// The pause starts after a pass has ended, so passes of this loop do not overlap. A failed pass is
// simply followed by the next.
asio::awaitable<void> watch_lines()
{
    co_await pause_for(environment::line_watch_first());
    for (;;) {
        co_await watch_lines_pass();
        co_await pause_for(environment::line_watch_interval());
    }
}

asio::awaitable<Json> game_status()
{
    auto rows = game_window_rows();
    auto preview_lines = stored_preview_lines_now();
    Json windows = Json::object();
    for (const auto& row : rows) {
        auto window = find_game_window(row.line);
        // The rows are a snapshot and each measuring waits, so a line may have got another window
        // since; only one with the row's label counts as open.
        bool open = window && window->label == row.label;
        std::string size;
        if (open) {
            // The copy of the window holds its browser object for as long as the measuring runs
            // off the event loop.
            auto measure = [window = *window] { return game_window_inner_size(window); };
            size = co_await run_blocking(std::move(measure));
        }
        Json member = Json::object();
        member["open"] = open;
        member["crashes"] = 0;
        member["framed"] = !row.frame_preset.empty();
        member["preview"] = false;
        member["shown"] = is_live_shown(row.line);
        member["sz"] = size;
        windows[std::to_string(row.line)] = std::move(member);
    }
    Json status = Json::object();
    status["electron"] = std::move(windows);
    status["chrome"] = preview_lines;
    status["autoOpen"] = settings_get("autoOpen");
    co_return status;
}

// Null unless the browser runs and the window has a frame preset. The entry is looked up
// separately and may be gone by then, hence the second check.
Json preview_url(std::uint32_t line)
{
    if (!find_game_window(line))
        return nullptr;
    auto entry = game_window_entry(line);
    if (!entry || entry->frame_preset.empty())
        return nullptr;
    return fmt::format("http://127.0.0.1:{}/pv/{}", preview_port(), line);
}
