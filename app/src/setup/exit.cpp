#include "setup/exit.hpp"

#include "base/environment.hpp"
#include "base/pause.hpp"
#include "base/runtime.hpp"
#include "core/core_hooks.hpp"
#include "core/core_port.hpp"
#include "core/core_process.hpp"
#include "core/core_rpc.hpp"
#include "platform/child_job.hpp"
#include "preview/capture.hpp"
#include "settings/settings.hpp"
#include "setup/services.hpp"
#include "shell/dialogs.hpp"
#include "shell/run_on_main.hpp"
#include "speech/speech_servers.hpp"
#include "ttview/capture_state.hpp"
#include "ttview/capture_views.hpp"
#include "windows/line_watch.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t lines_limit_ms = 2'000;
constexpr auto exit_grace = 2500ms;
constexpr auto capture_patience = 2000ms;

bool has_members(const Json& value)
{
    return value.is_object() && !value.empty();
}

bool any_true_member(const Json& value)
{
    if (!value.is_object())
        return false;
    for (const auto& [line, active] : value.items())
        if (active.is_boolean() && active.get<bool>())
            return true;
    return false;
}

// A plain thread, so the end comes even when the runtime or the loop is stuck.
[[noreturn]] void exit_watchdog()
{
    std::this_thread::sleep_for(exit_grace);
    std::_Exit(0);
}

}

bool any_line_live(const std::expected<Json, std::string>& lines)
{
    if (!lines || !lines->is_array())
        return false;
    for (const auto& line : *lines) {
        if (!line.is_object())
            continue;
        auto connected = line.find("connected");
        if (connected != line.end() && connected->is_boolean() && connected->get<bool>())
            return true;
    }
    return false;
}

std::string close_dialog_text(bool live, bool windows, bool capturing)
{
    std::string text = live ? "ĐANG LIVE. Đóng app thế nào?" : "Đóng app thế nào?";
    text += "\n\n";
    if (windows)
        text += "Đóng app sẽ đóng luôn cửa sổ game → live mất tiếng/hình.\n";
    if (capturing)
        text += "Đang bắt TikTok trực tiếp trên máy → đóng app sẽ ngắt bắt trên máy (trừ khi đã lưu khoá Euler dự phòng).\n";
    text += "\"Đóng app, lõi chạy ngầm\": mở lại app là điều khiển tiếp.\n";
    text += "\"Tắt hết\": tắt game, lõi và cửa sổ game.";
    return text;
}

asio::awaitable<void> handle_close_request(App& app)
{
    auto lines = co_await core_rpc(core_port(), "lines.list", nullptr, lines_limit_ms);
    bool live = any_line_live(lines);
    Json games = co_await game_status();
    bool windows = has_members(games["electron"]);
    bool capturing = any_true_member(tiktok_view_status()["active"]);

    MessageDialogRequest request;
    request.text = close_dialog_text(live, windows, capturing);
    request.kind = live ? DialogKind::warning : DialogKind::information;
    request.buttons = { { close_keep_core_label, GTK_RESPONSE_YES },
                        { close_everything_label, GTK_RESPONSE_NO },
                        { close_minimise_label, GTK_RESPONSE_CANCEL } };
    auto answer = co_await ask_message_dialog(std::move(request));
    if (answer == GTK_RESPONSE_YES) {
        co_await kill_child_processes(app);
    } else if (answer == GTK_RESPONSE_NO) {
        co_await stop_core();
        co_await kill_child_processes(app);
    } else {
        co_await run_on_main([&app] {
            if (GtkWindow* window = find_window(app, "main"))
                gtk_window_iconify(window);
        });
    }
}

asio::awaitable<void> kill_child_processes(App& app)
{
    set_app_quitting();
    // What the user changed last is on disk before anything can go wrong on the way out.
    co_await run_blocking([] { flush_settings(); });
    co_await close_all_game_windows();
    auto end_views = [] { end_all_capture_views(); };
    co_await run_blocking(std::move(end_views));
    // No preview may still hold a connection to the private display when it ends below.
    co_await run_blocking([] { stop_all_captures(capture_patience); });
    end_speech_servers();
    // What the system would end with a job object on the program's end: every
    // helper still running, killed through its own pidfd and process group.
    kill_job_children();
    request_app_exit();
    std::thread(exit_watchdog).detach();
}

asio::awaitable<void> quit_app(App& app)
{
    // Long enough for the page to take the installer's answer before the program goes.
    co_await pause_for(environment::update_quit_pause());
    co_await stop_core();
    co_await kill_child_processes(app);
}
