#pragma once
// The rows a subsystem plugs into every line with: its JSON-RPC methods, its members
// of the state snapshot and its steps of the line tick. A subsystem adds its rows in
// an add_ function of its own; runtime/line_wiring.cpp calls those in one visible
// order (see script/line_wiring.hpp), and each line is given the result.
//
// The subsystem's state is its own struct, held by the engine as a part (see
// line_engine.hpp); its host functions on __fw are rows of the same wiring.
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

// The phases of the live.state snapshot, in the order its members come. Members of
// one phase come in the order they were added.
enum class SnapshotPhase {
    line,     // which line this is
    game,     // the running and the prepared game
    live,     // the TikTok connection and how its comments are read
    speech,   // the speech queue
    settings, // the line's settings that pages show
    board,    // the coin board
    events,   // the newest events
};
using SnapshotMemberBuild = Json (*)(LineEngine& engine);
struct SnapshotMemberRow {
    SnapshotPhase phase;
    std::string_view name; // the member's key
    SnapshotMemberBuild build;
};

// The phases of line_tick, run in this order after the due timers of each pass of the
// line loop; steps of one phase run in the order they were added. A step checks its
// own deadlines.
enum class TickPhase {
    save,      // the game's state written when due
    simulate,  // simulated viewers while nobody real is there
    connect,   // the TikTok connection's attempts and checks
    reload,    // the rules file read again after a change
    watch,     // the watch over a silent connection
    publish,   // state pushed to the pages when due
};
using TickStep = void (*)(LineEngine& engine);
struct TickStepRow {
    TickPhase phase;
    std::string_view name; // for the log when the step faults
    TickStep step;
};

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
