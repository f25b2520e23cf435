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
    // The module-name query ("?t=…") of the rules load that runs and of the one staged
    // beside it, empty when there is none: a load's modules all end in its query.
    std::string running_load, staged_load;
    // When calls last ran out of heap, newest last; the line loop stops a game that keeps doing so.
    std::deque<std::chrono::steady_clock::time_point> heap_exhausted;
};

struct ScriptSettings {
    // How long one call into a line's script may run before the watchdog breaks it.
    std::chrono::milliseconds call_limit { 10'000 };
    // How much heap one line's script may hold.
    std::size_t heap_limit = std::size_t(512) << 20;
};

// The defaults with FW_SCRIPT_CALL_LIMIT_MS (milliseconds, up to an hour) and
// FW_SCRIPT_HEAP_LIMIT_MB (MiB, 16 to 4095) laid over them when set.
ScriptSettings read_script_settings();

// The values the line was started with; the defaults for an engine that was given none.
ScriptSettings& script_settings(LineEngine& engine);
const ScriptSettings& script_settings(const LineEngine& engine);

// Creates the machine on the calling (line) thread and installs `__fw`. Gives the
// machine's error text when either fails.
std::expected<std::unique_ptr<LineScript>, std::string> create_line_script(const std::shared_ptr<LineEngine>& engine);
