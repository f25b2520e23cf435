/*
 * Turns front-end calls into actions on the game windows, their previews, the frame presets, the
 * theme and the admin window. The channels reduce loose JSON arguments to typed values, hand these
 * to the window code and answer either its result or a plain true. Opening and closing a game
 * window also change the line's stored auto-open setting.
 */
#include "ipc/window_channels.hpp"

#include "base/pause.hpp"
#include "preview/preview_browsers.hpp"
#include "preview/preview_server.hpp"
#include "preview/speak_on_line.hpp"
#include "settings/settings.hpp"
#include "shell/main_window.hpp"
#include "windows/admin_window.hpp"
#include "windows/frame_choice.hpp"
#include "windows/frame_presets.hpp"
#include "windows/game_windows.hpp"
#include "windows/line_watch.hpp"

std::string theme_choice(const Json& value)
{
    if (value.is_string()) {
        // get_ref avoids a copy but throws on a value that is no string, hence the check before
        // it.
        const auto& text = value.get_ref<const std::string&>();
        if (text == "light" || text == "dark")
            return text;
    }
    return "system";
}

boost::asio::awaitable<ChannelResult> game_open_channel(ChannelCall& call)
{
    // No line 0 exists: an item without a usable number names no window to open or to remember.
    auto request = game_window_request(arg_item(call.args, 0));
    if (!request)
        co_return true;
    std::uint32_t line = request->line;
    // Stored before the first wait, so the choice is on record however long the steps below take.
    store_auto_open(line, true);
    // The page must not run twice: the core's preview browser of the line goes first.
    auto previews = stored_preview_lines().first;
    // Goes by the stored record: a line not listed there skips the kill, the pause and the scan,
    // and its window opens at once.
    if (std::find(previews.begin(), previews.end(), line) != previews.end()) {
        auto end_previews = [line] { kill_preview_processes(line); };
        co_await run_blocking(std::move(end_previews));
        // The pause gives the ended processes time to go, so that the scan after it does not list
        // them again.
        co_await pause_for(std::chrono::milliseconds(400));
        // Scanned again for the record the next question reads; the lines are not needed here.
        (void)co_await list_preview_lines();
    }
    co_await open_game_window(std::move(*request));
    co_return true;
}

boost::asio::awaitable<ChannelResult> game_close_channel(ChannelCall& call)
{
    std::uint32_t line = parse_line_id(arg(call.args, 0));
    // The counterpart of store_auto_open in game_open_channel, also done before the wait.
    settings_disable_auto_open(line);
    co_await close_game_window(line);
    co_return true;
}

boost::asio::awaitable<ChannelResult> game_focus_channel(ChannelCall& call)
{
    std::uint32_t line = parse_line_id(arg(call.args, 0));
    co_await focus_game_window(line);
    co_return true;
}

boost::asio::awaitable<ChannelResult> game_reload_channel(ChannelCall& call)
{
    // An item that gives no request is passed over and still answered with true. Auto-open is left
    // as it is.
    if (auto request = game_window_request(arg_item(call.args, 0)))
        co_await reload_game_window(std::move(*request));
    co_return true;
}

boost::asio::awaitable<ChannelResult> game_status_channel(ChannelCall&)
{
    co_return co_await game_status();
}

boost::asio::awaitable<ChannelResult> preview_line_channel(ChannelCall& call)
{
    co_return preview_url(parse_line_id(arg(call.args, 0)));
}

boost::asio::awaitable<ChannelResult> live_show_channel(ChannelCall& call)
{
    // Both arguments are put into named locals before the co_await, for the reason given in
    // assist_test_channel.
    std::uint32_t line = parse_line_id(arg(call.args, 0));
    bool shown = arg_flag(call.args, 1);
    co_return co_await set_live_shown(line, shown);
}

boost::asio::awaitable<ChannelResult> frame_get_channel(ChannelCall&)
{
    co_return co_await frame_info();
}

boost::asio::awaitable<ChannelResult> frame_set_channel(ChannelCall& call)
{
    const Json& value = arg(call.args, 0);
    // Any value that is not a string becomes an empty name; the type check keeps get from
    // throwing.
    std::string preset = value.is_string() ? value.get<std::string>() : std::string {};
    co_return co_await frame_set(std::move(preset));
}

boost::asio::awaitable<ChannelResult> assist_skip_channel(ChannelCall& call)
{
    // The `&&` makes the script do nothing on a page without `__fwOv`. Nothing is awaited, so the
    // true below says only that the script was handed over.
    eval_in_game_window(parse_line_id(arg(call.args, 0)), "window.__fwOv && window.__fwOv.stop()");
    co_return true;
}

boost::asio::awaitable<ChannelResult> theme_set_channel(ChannelCall& call)
{
    // The window and the settings get the same reduced value, so a theme such as "Dark" is applied
    // and stored as "system".
    std::string theme = theme_choice(arg(call.args, 0));
    apply_window_theme(theme);
    settings_set_theme(theme);
    co_return true;
}

boost::asio::awaitable<ChannelResult> games_thumbs_channel(ChannelCall&)
{
    co_return co_await run_blocking([] { return game_thumbs(); });
}

boost::asio::awaitable<ChannelResult> chrome_refresh_channel(ChannelCall&)
{
    // Asks for a new scan, where game_open_channel starts from the stored record.
    co_return Json(co_await list_preview_lines());
}

boost::asio::awaitable<ChannelResult> admin_open_channel(ChannelCall& call)
{
    // Argument 0 may name the port; the call's default port is handed in as the fallback.
    co_await open_admin_window(arg_port(call.args, 0, call.default_port));
    co_return true;
}

boost::asio::awaitable<ChannelResult> assist_test_channel(ChannelCall& call)
{
    // Named first: temporaries inside co_await are not safe with this compiler.
    const Json& given = arg(call.args, 1);
    std::string text = given.is_string() ? given.get<std::string>() : std::string {};
    std::uint32_t line = parse_line_id(arg(call.args, 0));
    auto spoken = co_await speak_on_line(line, std::move(text));
    if (spoken)
        co_return *spoken;
    // The failure becomes an ordinary value with `ok` false instead of the error side of
    // ChannelResult.
    Json failed = Json::object();
    failed["ok"] = false;
    failed["error"] = spoken.error();
    co_return failed;
}
