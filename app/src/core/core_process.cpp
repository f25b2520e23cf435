/*
 * Starts, stops and restarts the core process. Each of these operations takes the shared turn and
 * holds it in its coroutine frame until it ends; start_core_in_turn is the part that restart_core
 * can run while it already has the turn. A start clears the ports, spawns the program, then polls
 * its HTTP state until it answers, exits or the cycles run out, and reports through the core
 * status record. The coroutines hand process scans, kills and port tests to the blocking pool, so
 * the runtime's workers stay free.
 */
#include "core/core_process.hpp"

#include "base/app_log.hpp"
#include "base/async_turn.hpp"
#include "base/paths.hpp"
#include "base/pause.hpp"
#include "core/core_hooks.hpp"
#include "core/core_port.hpp"
#include "core/core_status.hpp"
#include "core/local_http.hpp"
#include "platform/processes.hpp"
#include "platform/spawn_detached.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The pauses alone make about 30 s when each probe fails at once; if each runs to its 1.5 s limit,
// a start takes about 120 s to be given up.
constexpr int start_probe_cycles = 60;
constexpr std::uint64_t start_probe_limit_ms = 1'500;
constexpr auto start_probe_pause = 500ms;
constexpr auto after_port_kill_pause = 1s;
// The port range is the base and five more, and 65530 + 5 = 65535 is the last port there is. For a
// higher base free_core_port does nothing.
constexpr std::uint16_t highest_blocked_port = 65530;
constexpr auto kill_patience = 3s;

AsyncTurn& core_turn()
{
    static AsyncTurn turn;
    return turn;
}

// /proc names the folder by its real path; the root may have been given through a link.
fs::path real_core_path()
{
    std::error_code error;
    auto root = fs::weakly_canonical(resolve_app_root(), error);
    return (error ? resolve_app_root() : root) / core_exe_name();
}

// Ends this installation's cores whatever port they listen on, including those outside the range
// that free_core_port looks at.
asio::awaitable<void> kill_installation_cores()
{
    co_await run_blocking([] { kill_and_wait(installation_cores(), kill_patience); });
}

// The run of start_core while the caller holds the turn.
asio::awaitable<void> start_core_in_turn()
{
    auto program = core_exe_path();
    std::error_code missing;
    // Tested before `starting` is set, so this way out has nothing to clear.
    if (!fs::exists(fs::symlink_status(program, missing))) {
        set_core_status(fmt::format("Không thấy {} trong {}", core_exe_name(), resolve_app_root().string()), true);
        co_return;
    }
    // Both early returns below and the normal end clear this again. While it is set, the status
    // poll and the program file watcher skip their rounds, so a path that left it set would
    // silence them.
    set_core_starting(true);
    set_core_status("Đang bật Fernwick…", false);
    auto began = std::chrono::steady_clock::now();
    append_app_log("[App] Bật lõi…");
    co_await free_core_port();

    std::uint16_t port = core_port();
    // Without PORT here an inherited PORT or a `port` in core.json would put
    // line 1 somewhere this program never looks.
    auto environment = environment_with({ { "NO_BROWSER", "1" }, { "PORT", std::to_string(port) } });
    // The lambda may hold references to locals because this coroutine stays suspended, with its
    // frame alive, until the spawn has finished.
    auto child = co_await run_blocking([&] { return spawn_detached(program, resolve_app_root(), environment); });
    if (!child) {
        set_core_starting(false);
        set_core_status(fmt::format("Không bật được {}: {}", core_exe_name(), child.error()), true);
        co_return;
    }

    bool answered = false;
    std::optional<int> exit_code;
    for (int cycle = 0; cycle < start_probe_cycles; ++cycle) {
        // The probe comes before the exit check, so an answer on the port counts as a successful
        // start even if the child has ended by then.
        if (co_await probe_core_state(port, start_probe_limit_ms)) {
            answered = true;
            break;
        }
        if (child->exit->ended) {
            exit_code = child->exit->code.load();
            break;
        }
        co_await pause_for(start_probe_pause);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Set just when the child ended before any probe was answered. Running out of cycles leaves it
    // empty and goes on to the "not up" report below.
    if (exit_code) {
        set_core_starting(false);
        append_app_log(fmt::format("[App] Lõi tự thoát (mã {}) sau {:.1f}s", *exit_code, elapsed));
        set_core_status(fmt::format("Lõi Fernwick tắt ngay khi bật (mã {}). Xem tab Nhật ký hoặc liên hệ hỗ trợ.",
                                    *exit_code),
                        true);
        co_return;
    }
    settle_core_start(answered);
    append_app_log(fmt::format("[App] Lõi {} sau {:.1f}s", answered ? "đã lên" : "KHÔNG lên", elapsed));
    if (answered)
        set_core_status("Fernwick đã bật. Chọn game rồi bấm Bắt đầu game.", false);
    else
        set_core_status("Fernwick không lên. Xem tab Nhật ký.", true);
}

}

std::string core_exe_name()
{
    return "FernwickCore";
}

fs::path core_exe_path()
{
    return resolve_app_root() / core_exe_name();
}

bool port_in_use(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be tested, and the port counts as taken.
    if (fd < 0)
        return true;
    // Lets the bind succeed while old connections of a core that has just ended linger in
    // TIME_WAIT; a live listener on the port still makes it fail.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0;
    ::close(fd);
    return taken;
}

asio::awaitable<bool> probe_core_state(std::uint16_t port, std::uint64_t limit_ms)
{
    LocalRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/api/state", port);
    request.limit = std::chrono::milliseconds(limit_ms);
    auto response = co_await local_http(std::move(request));
    // A failure while reading the body still counts as arrived: the status is in hand by then, and
    // it is all that is judged here.
    bool arrived = response.failure == LocalFailure::none || response.failure == LocalFailure::body;
    co_return arrived && response.status >= 200 && response.status <= 299;
}

std::vector<int> installation_cores()
{
    return own_processes_running(real_core_path());
}

bool is_other_core_running()
{
    return !installation_cores().empty();
}

std::optional<std::uint64_t> earliest_core_start()
{
    std::optional<std::uint64_t> earliest;
    // Cores whose start time cannot be read or is 0 are passed over, since a 0 would win as the
    // earliest. Starts of 500 and 300 give 300; with no usable time the result stays empty.
    for (int pid : installation_cores())
        if (auto start = process_start_time(pid); start && *start != 0)
            earliest = std::min(earliest.value_or(*start), *start);
    return earliest;
}

// Tests the ports first, so the process scan is left out when all six are free. The closing pause
// gives the system time to release the ports and is taken just when a core was actually picked to
// be ended.
asio::awaitable<void> free_core_port()
{
    std::uint16_t base = core_port();
    if (base > highest_blocked_port)
        co_return;
    auto probe = [base] {
        for (int port = base; port <= base + 5; ++port)
            if (port_in_use(static_cast<std::uint16_t>(port)))
                return true;
        return false;
    };
    bool any_in_use = co_await run_blocking(std::move(probe));
    if (!any_in_use)
        co_return;
    // Only this installation's cores are ours to end: a listener of another
    // program, another user or another installation keeps its port.
    auto end_holders = [base] {
        auto cores = installation_cores();
        // A set, so that a core listed for several of the ports is ended once.
        std::set<int> holders;
        for (int pid : own_listeners_on(base, static_cast<std::uint16_t>(base + 5)))
            if (std::find(cores.begin(), cores.end(), pid) != cores.end())
                holders.insert(pid);
        kill_and_wait({ holders.begin(), holders.end() }, kill_patience);
        return !holders.empty();
    };
    bool killed = co_await run_blocking(std::move(end_holders));
    if (killed)
        co_await pause_for(after_port_kill_pause);
}

asio::awaitable<void> start_core()
{
    auto turn = co_await core_turn().take();
    co_await start_core_in_turn();
}

asio::awaitable<void> stop_core()
{
    auto turn = co_await core_turn().take();
    // The windows are closed while the core they belong to is still running; the kill comes after.
    co_await close_all_game_windows();
    co_await kill_installation_cores();
    co_await free_core_port();
    // With `up` already false, a later poll that finds the core down sees no change and leaves the
    // message below standing.
    set_core_up(false);
    set_core_status("Đã tắt Fernwick. Bấm Khởi động lại để bật.", false);
}

asio::awaitable<void> restart_core()
{
    auto turn = co_await core_turn().take();
    co_await close_all_game_windows();
    // Ends the old core first, so that it cannot answer the new start's probes in place of the new
    // one.
    co_await kill_installation_cores();
    co_await start_core_in_turn();
}
