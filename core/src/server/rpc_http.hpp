#pragma once
// JSON-RPC calls over POST /rpc and over the WebSocket, and the reply form.
#include "commands/dispatch.hpp"
#include "server/http_types.hpp"
#include "lines/ws_outbox.hpp"

#include <memory>
#include <optional>

// The compact reply text; `empty_error` replaces an empty error text (HTTP uses "lỗi").
std::string rpc_reply_text(const Json& id, const RpcResult& outcome, std::string_view empty_error = "");

asio::awaitable<HttpAnswer> handle_rpc_post(LineRef line, const HttpRequest& request);

// One call received over the WebSocket. Without an id the call runs and nothing is sent back.
asio::awaitable<void> answer_ws_request(LineRef line, std::string method, Json params, std::optional<Json> id,
    std::shared_ptr<WsOutbox> outbox);
