/*
 * Runs two endless loops that meet in the shared core status. refresh_core_status probes the core
 * and writes a message when the answer differs from the recorded one; watch_core_exe compares the
 * program file's modification time with the earliest start among the running cores and restarts
 * the core when the file is newer.
 */
#include "core/core_watch.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"
#include "base/pause.hpp"
#include "core/core_hooks.hpp"
#include "core/core_port.hpp"
#include "core/core_process.hpp"
#include "core/core_status.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t poll_probe_limit_ms = 2'500;
constexpr std::uint64_t newer_margin_s = 5;

std::optional<std::uint64_t> modification_time(const fs::path& file)
{
    struct stat info {};
    // stat follows links, so a linked program gives its target's time. A time before 1970 is
    // refused, because it would become a huge number once unsigned.
    if (::stat(file.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

}

std::chrono::milliseconds core_poll_pause()
{
    return environment::core_poll_interval();
}

std::chrono::milliseconds core_watch_pause()
{
    return environment::core_watch_limit();
}

bool core_file_is_newer(std::uint64_t mtime, std::uint64_t core_start, std::optional<std::uint64_t> acted_on)
{
    if (acted_on && *acted_on == mtime)
        return false;
    // The difference must exceed the margin: for a core started at 1000, a file time of 1005 is
    // left alone and 1006 asks for a restart.
    return mtime > core_start + newer_margin_s;
}

asio::awaitable<void> refresh_core_status()
{
    for (;;) {
        if (!core_status_copy().starting) {
            bool up = co_await probe_core_state(core_port(), poll_probe_limit_ms);
            // An unchanged answer writes nothing, which keeps the more specific messages of a
            // start or stop on display.
            if (exchange_core_up(up) != up) {
                forget_reader_voices();
                if (up)
                    set_core_status("Lõi đang chạy", false);
                else
                    set_core_status("Lõi đang tắt (tab Sửa lỗi → Khởi động lại)", true);
            }
        }
        // Outside the condition, so rounds skipped during a start wait as well instead of
        // spinning.
        co_await pause_for(core_poll_pause());
    }
}

asio::awaitable<void> watch_core_exe()
{
    std::optional<std::uint64_t> acted_on;
    for (;;) {
        // The pause opens the loop so that each `continue` below passes through it again.
        co_await pause_for(core_watch_pause());
        auto status = core_status_copy();
        if (status.starting || !status.up)
            continue;
        auto mtime = modification_time(core_exe_path());
        if (!mtime)
            continue;
        auto started = co_await run_blocking([] { return earliest_core_start(); });
        if (!started || !core_file_is_newer(*mtime, *started, acted_on))
            continue;
        // Noted before the restart, so if the restart fails the same file time does not set off
        // another one.
        acted_on = *mtime;
        append_app_log(
            fmt::format("[App] Có lõi mới (file mtime={} > lõi chạy lúc {}) -> tự khởi động lại lõi", *mtime, *started));
        co_await restart_core();
    }
}
