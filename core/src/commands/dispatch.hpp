#pragma once
// The line's JSON-RPC dispatcher: runs on the line thread and answers each call
// exactly once through its reply slot, at once or later from a task.
#include "lines/line_jobs.hpp"

void dispatch_rpc(LineEngine& engine, const std::string& method, Json params, ReplySender<RpcResult> reply);
void run_rpc_job(LineEngine& engine, const std::string& method, Json params, ReplySender<RpcResult> reply);

void job_apply_euler_key(LineEngine& engine, const std::string& key);
