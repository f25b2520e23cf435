#pragma once
// The one JSON-RPC client of the program: every call to a core line goes through
// core_rpc, and every failure comes back as one short text.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;
using RpcResult = std::expected<Json, std::string>;

// The largest reply body read; a longer one counts as unreadable.
inline constexpr std::size_t rpc_reply_limit = 64u << 20;

// {jsonrpc, id: 1, method, params}; null params go out as an empty object.
Json core_rpc_request(const std::string& method, const Json& params);
// The value of a reply body: `result` (or null), the error's message (or "lỗi"),
// or "Lõi trả lời lạ" for a body that is not JSON.
RpcResult read_rpc_reply(std::string_view body);

asio::awaitable<RpcResult> core_rpc(std::uint16_t port, std::string method, Json params, std::uint64_t limit_ms);
