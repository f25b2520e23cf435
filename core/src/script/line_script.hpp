#pragma once
// The line's script machine with what belongs to it: the in-memory module table
// and the rules load counter. Built once per line thread, used only there.
#include "script/jsrt/jsrt.hpp"
#include "script/module_names.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

struct LineEngine;

struct LineScript {
    std::unique_ptr<jsrt::Machine> machine;
    MemModuleTable memory;
    std::uint64_t load_count = 0;
    std::uint64_t interrupts = 0; // calls the watchdog broke so far
};

// How long one call into a line's script may run before the watchdog breaks it:
// FW_SCRIPT_CALL_LIMIT_MS (milliseconds, up to an hour), else 10 s.
std::chrono::milliseconds script_call_limit();

// Creates the machine on the calling (line) thread and installs `__fw`. Gives the
// machine's error text when either fails.
std::expected<std::unique_ptr<LineScript>, std::string> create_line_script(const std::shared_ptr<LineEngine>& engine);
