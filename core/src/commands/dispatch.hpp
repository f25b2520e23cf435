#pragma once
// The line's JSON-RPC dispatcher: runs on the line thread and answers each call
// exactly once through its reply slot, at once or later from a task.
#include "lines/line_jobs.hpp"

#include <string_view>

using RpcReply = ReplySender<RpcResult>;

void dispatch_rpc(LineEngine& engine, const std::string& method, Json params, RpcReply reply);
void run_rpc_job(LineEngine& engine, const std::string& method, Json params, RpcReply reply);

// A method of the table: it answers through the slot or hands the slot on.
using RpcMethod = void (*)(LineEngine& engine, Json& params, RpcReply reply);
// The exact-name table; nothing when the name is not a method of the line.
RpcMethod find_rpc_method(std::string_view name);

// The text every unknown method is answered with.
std::string no_such_method_text(std::string_view method);

// Reply helpers of every method.
void reply_ok(RpcReply& reply, Json value);
void reply_err(RpcReply& reply, std::string text);
// json_to_text of a parameter; "" when it is missing or the parameters are no object.
std::string param_text(const Json& params, std::string_view key);
// json_to_text of a member of the line's core.json settings; "" when missing.
std::string core_setting_text(const LineEngine& engine, std::string_view key);
// Sends every client of the line a fresh live.state and publishes the line's status.
void push_line_state(LineEngine& engine);

void job_apply_euler_key(LineEngine& engine, const std::string& key);
