#include "server/rpc_http.hpp"

namespace {
constexpr std::string_view missing_method_text = "thiếu method";
}

std::string rpc_reply_text(const Json& id, const RpcResult& outcome, std::string_view empty_error)
{
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    if (outcome) {
        reply["result"] = *outcome;
    } else {
        Json error = Json::object();
        error["code"] = -32000;
        error["message"] = outcome.error().empty() ? std::string(empty_error) : outcome.error();
        reply["error"] = std::move(error);
    }
    return json_dump(reply);
}

asio::awaitable<HttpAnswer> handle_rpc_post(LineRef line, const HttpRequest& request)
{
    auto parsed = parse_json(request.body);
    Json call = parsed ? std::move(*parsed) : Json::object();
    Json id = call.is_object() && call.contains("id") ? call["id"] : Json(nullptr);
    const Json* method = call.is_object() && call.contains("method") ? &call["method"] : nullptr;
    if (!method || !method->is_string() || method->get_ref<const std::string&>().empty()) {
        Json reply = Json::object();
        reply["jsonrpc"] = "2.0";
        reply["id"] = id;
        reply["error"] = Json::object();
        reply["error"]["code"] = -32600;
        reply["error"]["message"] = missing_method_text;
        co_return json_answer(http::status::bad_request, json_dump(reply));
    }
    Json params = call.contains("params") && call["params"].is_object() ? call["params"] : Json::object();
    auto outcome = co_await request_line_rpc(*line, method->get<std::string>(), std::move(params));
    co_return json_answer(http::status::ok, rpc_reply_text(id, outcome, "lỗi"));
}

asio::awaitable<void> answer_ws_request(LineRef line, std::string method, Json params, std::optional<Json> id,
    std::shared_ptr<WsOutbox> outbox)
{
    auto outcome = co_await request_line_rpc(*line, std::move(method), std::move(params));
    if (!id)
        co_return;
    (void)outbox->put(rpc_reply_text(*id, outcome));
}
