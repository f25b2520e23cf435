#pragma once
// How a subsystem plugs into every line: its JSON-RPC methods, its members of the
// state snapshot and its step of the line tick. A subsystem declares each of its
// tables once, as a namespace-scope object in a file of its own; nothing central
// lists the subsystems, so a new one only adds its file:
//
//     // live/live_tables.cpp
//     namespace {
//     const LineMethodTable methods {
//         { "live.connect", rpc_live_connect },
//     };
//     const SnapshotMemberTable members {
//         { 4, "tiktok", [](LineEngine& engine) { return tiktok_status_json(live_session(engine).tiktok); } },
//     };
//     const TickStepTable tick { { 30, "live", live_tick_step } };
//     } // namespace
//
// The subsystem's state is its own struct, held by the engine as a part (see
// line_engine.hpp); its host functions on __fw come from script/host_functions.hpp.
#include "base/appended_table.hpp"
#include "base/json.hpp"
#include "base/reply_slot.hpp"
#include "lines/line_jobs.hpp"

#include <string>
#include <string_view>

// JSON-RPC methods, found by their exact name. A method answers exactly once, through
// the slot or by handing the slot on to a task.
using RpcReply = ReplySender<RpcResult>;
using RpcMethod = void (*)(LineEngine& engine, Json& params, RpcReply reply);
struct LineMethodRow {
    std::string_view name;
    RpcMethod method;
};
using LineMethodTable = AppendedTable<LineMethodRow>;
// Nothing when no table has the name.
RpcMethod find_line_method(std::string_view name);

// Members of the live.state snapshot, built on the line thread in the order of their
// places (1 is the first member).
using SnapshotMemberBuild = Json (*)(LineEngine& engine);
struct SnapshotMemberRow {
    int place;
    std::string_view name; // the member's key
    SnapshotMemberBuild build;
};
using SnapshotMemberTable = AppendedTable<SnapshotMemberRow>;

// Steps of line_tick, run in the order of their places after the due timers of each
// pass of the line loop. A step checks its own deadlines.
using TickStep = void (*)(LineEngine& engine);
struct TickStepRow {
    int place;
    std::string_view name; // for the log when the step faults
    TickStep step;
};
using TickStepTable = AppendedTable<TickStepRow>;
void line_tick(LineEngine& engine);

// Reply helpers of every method.
void reply_ok(RpcReply& reply, Json value);
// The text every unknown method is answered with.
std::string no_such_method_text(std::string_view method);
void reply_err(RpcReply& reply, std::string text);
// The answer {ok: true}.
Json ok_answer();
// A parameter (or a member of any object); null when it is missing or the parameters are no object.
const Json& param_value(const Json& params, std::string_view key);
// json_to_text of a parameter; "" when it is missing or the parameters are no object.
std::string param_text(const Json& params, std::string_view key);
// A member of the line's core.json settings; null when missing.
Json core_setting(const LineEngine& engine, std::string_view key);
// json_to_text of a member of the line's core.json settings; "" when missing.
std::string core_setting_text(const LineEngine& engine, std::string_view key);
