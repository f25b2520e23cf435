#pragma once
// The host functions on __fw. Each subsystem adds its own rows from a table of its
// own (a namespace-scope object in its own file); every row carries its place in
// __fw, 1 for the first, and the machine gets the rows in the order of their places,
// which is the order scripts see in Object.keys(__fw):
//
//     namespace {
//     const HostFunctionTable rows {
//         { 15, "connected", host_connected },   // jsrt::HostResult (LineEngine&, const jsrt::Args&)
//         { 34, "fsExists", host_fs_exists },     // jsrt::HostResult (const jsrt::Args&)
//     };
//     }
//
// A body that takes the engine is given the line's engine; the others need no line.
#include "base/appended_table.hpp"
#include "script/jsrt/jsrt.hpp"

#include <memory>
#include <string_view>
#include <vector>

struct LineEngine;

using HostBody = jsrt::HostResult (*)(LineEngine& engine, const jsrt::Args& args);
using PlainHostBody = jsrt::HostResult (*)(const jsrt::Args& args);

struct HostFunctionRow {
    HostFunctionRow(int place, std::string_view name, HostBody body)
        : place(place)
        , name(name)
        , with_engine(body)
    {
    }
    HostFunctionRow(int place, std::string_view name, PlainHostBody body)
        : place(place)
        , name(name)
        , plain(body)
    {
    }
    int place;
    std::string_view name;
    HostBody with_engine = nullptr;
    PlainHostBody plain = nullptr;
};
using HostFunctionTable = AppendedTable<HostFunctionRow>;

// The rows of every table for one line's machine, in the order of their places.
std::vector<jsrt::HostRow> host_function_rows(const std::shared_ptr<LineEngine>& engine);

// A line's own log text: "[Line N] " in front for every line but line 1.
void line_log(const LineEngine& engine, std::string_view level, std::string_view text);
