/*
 * Finds or starts the core and then launches the tasks that work with it. bring_core_up probes the
 * port first, then asks whether another core process exists, and from the two answers adopts,
 * waits or starts. supervise_core awaits that result, spawns the watchers without waiting for
 * them, and ends by starting the speech server chosen in the assistant settings, if it is
 * installed.
 */
#include "setup/supervisor.hpp"

#include "base/app_log.hpp"
#include "base/pause.hpp"
#include "base/runtime.hpp"
#include "core/core_port.hpp"
#include "core/core_process.hpp"
#include "core/core_status.hpp"
#include "core/core_watch.hpp"
#include "windows/line_watch.hpp"
#include "setup/services.hpp"
#include "ttview/view_sync.hpp"
#include "update/update_check.hpp"

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t first_probe_limit_ms = 1'200;
constexpr int wait_probes = 40;
constexpr std::uint64_t wait_probe_limit_ms = 1'000;
constexpr auto wait_probe_pause = 500ms;

// A core of this installation runs but does not answer yet: wait for it rather
// than start a second one.
asio::awaitable<void> wait_for_starting_core(std::uint16_t port)
{
    set_core_starting(true);
    set_core_status("Lõi đang khởi động, đang chờ…", false);
    // Each round costs about the 1000 ms probe limit at most plus the 500 ms pause, so 40 rounds
    // give up after some 60 s; if every probe fails at once it is about 20 s.
    for (int attempt = 0; attempt < wait_probes; ++attempt) {
        if (co_await probe_core_state(port, wait_probe_limit_ms)) {
            settle_core_start(true);
            set_core_status("Lõi đang chạy", false);
            co_return;
        }
        co_await pause_for(wait_probe_pause);
    }
    // All probes failed: the starting mark is taken back, and no second core is launched beside
    // the silent one.
    set_core_starting(false);
    set_core_status("Lõi đang chạy nhưng không trả lời — tab Sửa lỗi → Khởi động lại", true);
}

asio::awaitable<void> bring_core_up()
{
    std::uint16_t port = core_port();
    // A core that answers is adopted as it is, and the process check below is skipped.
    if (co_await probe_core_state(port, first_probe_limit_ms)) {
        set_core_up(true);
        set_core_status("Lõi đang chạy", false);
        co_return;
    }
    bool other = false;
    try {
        other = co_await run_blocking([] { return is_other_core_running(); });
    } catch (...) {
        // Without an answer the core is started as if none ran.
        log_app_error(fault_description(std::current_exception(), "is_other_core_running"));
    }
    if (other)
        co_await wait_for_starting_core(port);
    else
        co_await start_core();
}

asio::awaitable<void> scan_preview_lines_once()
{
    // Scanned for the record that later questions read; the lines are not needed here.
    (void)co_await list_preview_lines();
}

// An absent or wrongly typed step on the way to reader.engine gives an empty string, so callers
// need no type checks of their own.
std::string reader_engine()
{
    Json settings = assist_settings();
    if (!settings.is_object())
        return {};
    auto reader = settings.find("reader");
    if (reader == settings.end() || !reader->is_object())
        return {};
    auto engine = reader->find("engine");
    return engine != reader->end() && engine->is_string() ? engine->get<std::string>() : std::string();
}

asio::awaitable<void> start_chosen_speech_server()
{
    std::string engine = reader_engine();
    // An engine name that normalize_engine would change is replaced in the settings by "google"
    // with an empty voice; the patch holds only the reader object.
    if (normalize_engine(engine) != engine) {
        Json reader = Json::object();
        reader["engine"] = "google";
        reader["voice"] = "";
        Json patch = Json::object();
        patch["reader"] = std::move(reader);
        // An object patch is never refused.
        (void)assist_settings_set(patch);
    }
    // Read anew, since the patch above may have changed the engine.
    if (reader_engine() == "vieneu" && vieneu_installed())
        co_await start_vieneu_server();
    if (reader_engine() == "omni" && omni_installed() && omni_model_present())
        co_await start_omni_server();
}

}

StartFlags read_start_flags(const std::vector<std::string>& start_args)
{
    auto has = [&](std::string_view flag) {
        return std::find(start_args.begin(), start_args.end(), flag) != start_args.end();
    };
    return StartFlags { has("--updated"), has("--update-failed") };
}

asio::awaitable<void> supervise_core(App* app, std::vector<std::string> start_args)
{
    auto flags = read_start_flags(start_args);
    // Started before the core is awaited, so the update watch does not sit through a wait that can
    // last a minute.
    spawn_task(run_update_watch(app, flags.updated, flags.update_failed), "run_update_watch");
    co_await bring_core_up();
    spawn_task(refresh_core_status(), "refresh_core_status");
    spawn_task(watch_core_exe(), "watch_core_exe");
    spawn_task(scan_preview_lines_once(), "list_preview_lines");
    spawn_task(watch_lines(), "watch_lines");
    spawn_task(push_overlay_data(), "push_overlay_data");
    spawn_task(sync_tiktok_views(), "sync_tiktok_views");
    spawn_task(run_assist_reader(), "run_assist_reader");
    co_await start_chosen_speech_server();
}
