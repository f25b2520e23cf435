#pragma once
// JSON-RPC calls over POST /rpc and over the WebSocket, and the reply form.
#include "commands/dispatch.hpp"
#include "commands/rpc_request.hpp"
#include "lines/line_jobs.hpp"
#include "server/http_types.hpp"
#include "lines/ws_outbox.hpp"

#include <memory>
#include <optional>

asio::awaitable<HttpAnswer> handle_rpc_post(LineRef line, const HttpRequest& request);

// One call received over the WebSocket. Without an id the call runs and nothing is sent back.
asio::awaitable<void> answer_ws_request(LineRef line, RpcRequest call, std::shared_ptr<WsOutbox> outbox);
