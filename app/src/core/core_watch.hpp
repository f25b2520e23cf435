#pragma once
// The two endless watches of the running core: the status poll and the watcher
// of its program file. Both leave everything alone while a start is under way.
#include "base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

// Pause after each poll (FW_CORE_POLL_MS, default 2 s) and before each look at
// the program file (FW_CORE_WATCH_MS, default 10 s).
std::chrono::milliseconds core_poll_pause();
std::chrono::milliseconds core_watch_pause();

// Whether a program file modified at `mtime` asks for a restart of a core that
// started at `core_start`. A time already acted on never asks again, so a time
// stamp in the future restarts the core once, not on every look.
bool core_file_is_newer(std::uint64_t mtime, std::uint64_t core_start, std::optional<std::uint64_t> acted_on);

asio::awaitable<void> refresh_core_status();
asio::awaitable<void> watch_core_exe();
