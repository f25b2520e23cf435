#pragma once
// What this program needs to know about running processes, read from /proc:
// which of ours run a given executable, when they started, which listen on
// which TCP ports. Processes of other users are never reported.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

struct ListeningSocket {
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
};

// The listening entries of a /proc/net/tcp or tcp6 table.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table);
// The start of a process in clock ticks after boot, from its /proc/PID/stat text.
std::optional<std::uint64_t> parse_start_ticks(std::string_view stat);
// The boot time in seconds since 1970 from /proc/stat's "btime" line.
std::optional<std::uint64_t> parse_boot_time(std::string_view stat);
// "/x/y (deleted)" names the file a running program was started from before it was replaced.
fs::path strip_deleted_mark(const fs::path& exe);

// Processes of this user, other than this one, whose executable is `exe` (also
// when that file has since been replaced). Zombies do not count.
std::vector<int> own_processes_running(const fs::path& exe);
// Seconds since 1970, when known.
std::optional<std::uint64_t> process_start_time(int pid);
// Processes of this user that listen on a TCP port from `first` to `last`.
std::vector<int> own_listeners_on(std::uint16_t first, std::uint16_t last);
// The executable a process of this user runs, as /proc names it.
std::optional<fs::path> process_executable(int pid);

// Gone, or a zombie whose every thread has ended.
bool has_ended(int pid);
// SIGKILL to each, then waits (at most `patience`) until all have ended.
void kill_and_wait(const std::vector<int>& pids, std::chrono::milliseconds patience);
