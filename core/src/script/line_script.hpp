#pragma once
// The line's script machine with what belongs to it: the in-memory module table
// and the rules load counter. Built once per line thread, used only there.
#include "script/jsrt/jsrt.hpp"
#include "script/module_names.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>

struct LineEngine;

struct LineScript {
    std::unique_ptr<jsrt::Machine> machine;
    MemModuleTable memory;
    std::uint64_t load_count = 0;
    std::uint64_t interrupts = 0; // calls the watchdog broke so far
    // When calls last ran out of heap, newest last; the line loop stops a game that keeps doing so.
    std::deque<std::chrono::steady_clock::time_point> heap_exhausted;
};

// How long one call into a line's script may run before the watchdog breaks it:
// FW_SCRIPT_CALL_LIMIT_MS (milliseconds, up to an hour), else 10 s.
std::chrono::milliseconds script_call_limit();

// How much heap one line's script may hold: FW_SCRIPT_HEAP_LIMIT_MB (MiB, 16 to 4095), else 512 MiB.
std::size_t script_heap_limit();

// Creates the machine on the calling (line) thread and installs `__fw`. Gives the
// machine's error text when either fails.
std::expected<std::unique_ptr<LineScript>, std::string> create_line_script(const std::shared_ptr<LineEngine>& engine);
