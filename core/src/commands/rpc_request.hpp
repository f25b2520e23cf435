#pragma once
// One JSON-RPC call as a client sent it (over /rpc or /ws), and the reply text to it.
#include "base/json.hpp"
#include "lines/rpc_result.hpp"

#include <optional>
#include <string>
#include <string_view>

struct RpcRequest {
    std::optional<Json> id; // absent when the call has no `id` member
    std::string id_text;    // the id as the reply writes it: "null" when absent
    std::string method;     // empty when the call has no usable method
    Json params = Json::object();
};

// A text that is not one JSON object reads as a call without id and method.
RpcRequest read_rpc_request(std::string_view text);

// Compact, members in the order jsonrpc, id, result or error; an empty error text
// becomes `empty_error`.
std::string rpc_reply_text(std::string_view id_text, const RpcResult& outcome, std::string_view empty_error = "");
// The reply of an error with its code: -32000 for a failed call, -32600 for no usable method.
std::string rpc_error_text(std::string_view id_text, int code, std::string_view message);
