#include "runtime/startup.hpp"

#include "base/file_writer.hpp"
#include "base/limits.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/stored_json.hpp"
#include "commands/preview.hpp"
#include "lines/line_jobs.hpp"
#include "lines/registry.hpp"
#include "platform/audio_devices.hpp"
#include "platform/browser.hpp"
#include "platform/console_signals.hpp"
#include "platform/console_window.hpp"
#include "runtime/line_start.hpp"
#include "runtime/port_binding.hpp"
#include "server/access_guard.hpp"
#include "speech/tts_cache.hpp"

#include <fmt/format.h>


namespace {

inline constexpr auto stop_wait = std::chrono::seconds(3);
inline constexpr auto flush_wait = std::chrono::seconds(2);

void post_resume(const Line& line)
{
    post_line_job(line, [](LineEngine& engine) { job_resume_last_game(engine); });
}

asio::awaitable<void> audio_warm_up()
{
    // Only to fill the device cache, so that the first page asking for it finds the list ready.
    (void)co_await list_audio_devices();
}

} // namespace

bool no_browser_set()
{
    return flag_setting("NO_BROWSER");
}

std::vector<std::string> console_banner(std::uint16_t port, const std::vector<LineRef>& lines, bool console_window)
{
    const auto& stamp = page_version_stamp();
    std::vector<std::string> rows;
    rows.emplace_back(60, '=');
    rows.push_back(fmt::format("🎮 FERNWICK ({}) đã chạy  —  phiên bản v={}", build_tag, stamp));
    rows.push_back(fmt::format("   Chọn game         : http://localhost:{}/launcher", port));
    rows.push_back(fmt::format("   Bảng điều khiển   : http://localhost:{}/admin", port));
    rows.push_back(fmt::format("   LIVE Studio (Link): http://{}:{}/game.html?obs=1&v={}&sound=1", loopback_alias_host(), port, stamp));
    rows.push_back(fmt::format("   OBS (Browser)     : http://localhost:{}/game.html?obs=1&v={}&sound=1", port, stamp));
    for (auto const& line : lines)
        if (line->id != 1)
            rows.push_back(fmt::format("   Line {}            : http://localhost:{}/launcher", line->id, line->port));
    if (console_window)
        rows.push_back("   Đóng cửa sổ này = tắt Fernwick (tắt tất cả line).");
    rows.emplace_back(60, '=');
    return rows;
}

void create_lines_from_list(const Json& list, const LineSettings& settings)
{
    if (!list.is_array())
        return;
    for (auto const& element : list) {
        if (!element.is_object())
            continue;
        auto id = json_whole_number(element.value("id", Json()));
        auto port = json_whole_number(element.value("port", Json()));
        if (!id || !port)
            continue;
        auto line_id = static_cast<std::uint32_t>(*id);
        // A port of 0 would bind a random port, and one past 65535 would wrap onto another line's.
        if (*port == 0 || *port > 65535)
            continue;
        auto line_port = static_cast<std::uint16_t>(*port);
        if (line_id <= 1 || get_line(line_id))
            continue;
        bool port_taken = false;
        for (auto const& line : list_lines())
            port_taken = port_taken || line->port == line_port;
        if (port_taken)
            continue;
        auto line = create_line(line_id, line_port, start_named_thread, settings);
        if (!line) {
            log_line("warn", fmt::format("[Line {}] {}", line_id, line.error()));
            continue;
        }
        register_line(std::move(*line));
    }
}

asio::awaitable<void> stop_lines(const std::vector<LineRef>& lines, std::chrono::milliseconds per_line)
{
    for (auto const& line : lines) {
        auto [sender, receiver] = make_reply_slot<Signal>();
        if (!line->send(LineMessage { LineMessage::Stop { std::move(sender) } }))
            continue;
        // A line stuck in its game must not hold up the end; it is told, since what it
        // had not saved yet is lost with the process.
        auto acknowledged = co_await receiver.wait_for(per_line);
        if (!acknowledged && !line->commands->closed())
            log_line("warn", fmt::format("[Line {}] Không dừng kịp, vẫn tắt.", line->id));
    }
}

asio::awaitable<void> core_startup()
{
    ConsoleSignals end_request(co_await asio::this_coro::executor);
    // Before the servers size their caps from the limit then in force, which they read themselves.
    (void)raise_descriptor_limit();
    open_log_file(core_paths().data);
    (void)page_version_stamp(); // fixed at its first call: the time of this start, for every page of the run
    const auto settings = read_core_settings();
    ensure_speech_state(settings.speech);
    spawn_task(tts_cache_task());

    auto port = line1_port();
    auto line1 = create_line(1, port, start_named_thread, settings.lines);
    if (line1)
        register_line(*line1);
    else
        log_line("warn", fmt::format("[Line 1] {}", line1.error()));

    const auto lines_file = core_paths().data / "lines.json";
    if (auto list = accept_stored_json(read_json_file(lines_file), Json::value_t::array, lines_file, "[Line]"))
        create_lines_from_list(*list, settings.lines);

    bool line1_serving = line1 && co_await start_line_server(*line1);
    if (line1_serving) {
        for (auto const& row : console_banner(port, list_lines(), console_window_shown()))
            log_line("log", row);
        post_resume(**line1);
    }

    for (auto const& line : list_lines()) {
        if (line->id == 1)
            continue;
        if (co_await start_line_server(line))
            post_resume(*line);
    }
    // Only after every port is open: opening the browser and the device query each
    // start a program, and that would hold up the lines still to listen.
    if (line1_serving) {
        if (!no_browser_set())
            open_in_browser(fmt::format("http://localhost:{}/launcher", port));
        spawn_task(audio_warm_up());
    }

    co_await end_request.wait();
    co_await stop_lines(list_lines(), stop_wait);
    // A flush that runs out of time logs so itself; the end goes on.
    co_await run_blocking([] { (void)flush_file_writer(flush_wait); });
}
