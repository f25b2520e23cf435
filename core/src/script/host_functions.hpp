#pragma once
// The host functions on __fw. Each subsystem adds its own to the line's wiring
// (script/line_wiring.hpp), by name:
//
//     wiring.add_host_function("connected", host_connected);  // jsrt::HostResult (LineEngine&, const jsrt::Args&)
//     wiring.add_host_function("fsExists", host_fs_exists);    // jsrt::HostResult (const jsrt::Args&)
//
// A body that takes the engine is given the line's engine; the others need no line.
#include "script/jsrt/jsrt.hpp"

#include <memory>
#include <string_view>
#include <vector>

struct LineEngine;

using HostBody = jsrt::HostResult (*)(LineEngine& engine, const jsrt::Args& args);
using PlainHostBody = jsrt::HostResult (*)(const jsrt::Args& args);

struct HostFunctionRow {
    HostFunctionRow(std::string_view name, HostBody body)
        : name(name)
        , with_engine(body)
    {
    }
    HostFunctionRow(std::string_view name, PlainHostBody body)
        : name(name)
        , plain(body)
    {
    }
    std::string_view name;
    HostBody with_engine = nullptr;
    PlainHostBody plain = nullptr;
};
class LineWiring;

// Adds the functions of the machine itself: logging, timers, files, processes, encodings.
void add_script_host_functions(LineWiring& wiring);

// The host functions of the line's wiring for its machine, in the wiring's order.
std::vector<jsrt::HostRow> host_function_rows(const std::shared_ptr<LineEngine>& engine);

// A line's own log text: "[Line N] " in front for every line but line 1.
void line_log(const LineEngine& engine, std::string_view level, std::string_view text);
