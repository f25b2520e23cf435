/*
 * Runs a JSON-RPC call on a line and wraps its outcome as an HTTP answer or a WebSocket message.
 */
#include "server/rpc_http.hpp"

namespace {
constexpr std::string_view missing_method_text = "thiếu method";
}

asio::awaitable<HttpAnswer> handle_rpc_post(LineRef line, const HttpRequest& request)
{
    auto call = read_rpc_request(request.body);
    if (call.method.empty())
        co_return json_answer(http::status::bad_request, rpc_error_text(call.id_text, -32600, missing_method_text));
    auto outcome = co_await request_line_rpc(*line, std::move(call.method), std::move(call.params));
    // The HTTP status is 200 whatever the outcome; only a missing method gives 400.
    co_return json_answer(http::status::ok, rpc_reply_text(call.id_text, outcome, "lỗi"));
}

// The call and outbox are held by value, so they stay alive in the coroutine while it waits.
asio::awaitable<void> answer_ws_request(LineRef line, RpcRequest call, std::shared_ptr<WsOutbox> outbox)
{
    auto outcome = co_await request_line_rpc(*line, std::move(call.method), std::move(call.params));
    if (!call.id)
        co_return;
    (void)outbox->put(rpc_reply_text(call.id_text, outcome)); // refused only once the client is gone
}
