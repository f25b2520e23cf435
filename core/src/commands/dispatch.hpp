#pragma once
// The line's JSON-RPC dispatcher: runs on the line thread and answers each call
// exactly once through its reply slot, at once or later from a task. The methods
// come from the line's wiring (script/line_wiring.hpp).
#include "lines/line_tables.hpp"

#include <string>
#include <string_view>

void dispatch_rpc(LineEngine& engine, const std::string& method, Json params, RpcReply reply);

// A JSON-RPC call answered by the line's dispatcher; "Line đã tắt" when the line is gone.
asio::awaitable<RpcResult> request_line_rpc(const Line& line, std::string method, Json params);
