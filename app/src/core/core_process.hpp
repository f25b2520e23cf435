#pragma once
// The core as a process: its program file, whether it answers, starting,
// stopping and restarting it, and clearing its ports of stray cores. Start, stop
// and restart take turns, so two of them never overlap.
#include "base/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Always the core's own name: the desktop program is never taken for the core.
std::string core_exe_name();
// The installation root joined with core_exe_name; it need not exist.
fs::path core_exe_path();

// True when no listener can be set up on 127.0.0.1 at `port`.
bool port_in_use(std::uint16_t port);
// True when /api/state answers with a 2xx status within the limit.
asio::awaitable<bool> probe_core_state(std::uint16_t port, std::uint64_t limit_ms);

// Processes of this user running this installation's core, other than this one.
std::vector<int> installation_cores();
bool is_other_core_running();
// The earliest start, in seconds since 1970, among this installation's running cores.
std::optional<std::uint64_t> earliest_core_start();

// Ends this installation's cores that listen on the core port or the five above it.
asio::awaitable<void> free_core_port();
asio::awaitable<void> start_core();
asio::awaitable<void> stop_core();
asio::awaitable<void> restart_core();
