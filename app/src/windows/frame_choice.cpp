#include "windows/frame_choice.hpp"

#include "core/core_port.hpp"
#include "core/core_rpc.hpp"
#include "settings/settings.hpp"
#include "windows/frame_presets.hpp"
#include "windows/game_windows.hpp"
#include "windows/hidden_display.hpp"
#include "windows/shared_state.hpp"

asio::awaitable<Json> frame_info()
{
    auto monitors = co_await run_blocking([] { return list_monitors(user_display()); });
    std::optional<double> scale;
    for (const auto& monitor : monitors.value_or(std::vector<Monitor> {}))
        if (monitor.primary)
            scale = monitor.scale;
    co_return frame_info_for(current_frame_preset(), scale);
}

asio::awaitable<Json> frame_set(std::string preset)
{
    if (!frame_preset_size(preset)) {
        Json info = co_await frame_info();
        info["ok"] = false;
        co_return info;
    }
    settings_load();
    settings_update([&](Json& settings) {
        if (settings.is_object())
            settings["frame"] = preset;
    });
    mark_settings_dirty();
    std::uint64_t closings = game_window_closings();
    auto answer = co_await core_rpc(core_port(), "lines.list", nullptr, 3000);
    if (answer && answer->is_array()) {
        std::vector<Json> items(answer->begin(), answer->end());
        for (const auto& row : game_window_rows()) {
            const Json* item = line_item_in(items, row.line);
            if (!item || !item->contains("game") || (*item)["game"].is_null())
                continue;
            if (auto request = game_window_request(*item))
                co_await open_game_window(std::move(*request), closings);
        }
    }
    co_return co_await frame_info();
}

asio::awaitable<bool> set_live_shown(std::uint32_t line, bool shown)
{
    store_live_shown(line, shown);
    // An opening under way read the wish before it changed and builds its window where the
    // wish was; once it is done, its window is moved like any other.
    co_await await_game_window_opening(line);
    // Counted before the window is taken down: a close meanwhile (the game stopped)
    // leaves the line without a window instead of the rebuilt one.
    std::uint64_t closings = game_window_closings();
    auto entry = game_window_entry(line);
    if (!entry || !find_game_window(line) || entry->shown == shown)
        co_return shown;
    // Shown and hidden windows live on different displays, so the window is built again there.
    auto request = entry->request;
    co_await close_game_window_to_rebuild(line);
    co_await open_game_window(std::move(request), closings);
    co_return shown;
}
