/*
 * Sends one JSON-RPC call over local HTTP and folds each outcome into a value or a short text.
 * core_rpc_request builds the body, local_http carries it, and read_rpc_reply is reached when the
 * transfer succeeded. Failures of the transfer get the fixed texts below, except the last kind,
 * which passes its own error text on.
 */
#include "core/core_rpc.hpp"

#include "core/local_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

namespace {

constexpr std::string_view not_running = "Lõi chưa chạy";
constexpr std::string_view no_answer = "Lõi không trả lời";
constexpr std::string_view odd_answer = "Lõi trả lời lạ";

}

Json core_rpc_request(const std::string& method, const Json& params)
{
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = method;
    request["params"] = params.is_null() ? Json::object() : params;
    return request;
}

RpcResult read_rpc_reply(std::string_view body)
{
    // With the last argument false, malformed text gives a discarded value instead of an
    // exception.
    Json reply = Json::parse(body, nullptr, false);
    if (reply.is_discarded())
        return std::unexpected(std::string(odd_answer));
    // Valid JSON of another kind, such as 5 or [], counts as a success with a null value.
    if (!reply.is_object())
        return Json(nullptr);
    // An error of null is no error: {"error":null,"result":7} gives 7. An error without a message
    // text, such as {"error":{"code":1}}, gives "lỗi".
    if (auto error = reply.find("error"); error != reply.end() && !error->is_null()) {
        if (error->is_object())
            if (auto message = error->find("message"); message != error->end() && message->is_string())
                return std::unexpected(message->get<std::string>());
        return std::unexpected(std::string("lỗi"));
    }
    if (auto result = reply.find("result"); result != reply.end())
        return *result;
    return Json(nullptr);
}

asio::awaitable<RpcResult> core_rpc(std::uint16_t port, std::string method, Json params, std::uint64_t limit_ms)
{
    // A limit of nothing has run out before the call could start; the client
    // below would read 0 as "no limit".
    if (limit_ms == 0)
        co_return std::unexpected(std::string(no_answer));
    LocalRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/rpc", port);
    request.post = true;
    // The replace handler turns invalid UTF-8 in the parameters into U+FFFD; the default handler
    // would throw from dump.
    request.json_body = core_rpc_request(method, params).dump(-1, ' ', false, Json::error_handler_t::replace);
    // The millisecond count is signed, so an unsigned limit above LONG_MAX would turn negative
    // without this cap.
    request.limit = std::chrono::milliseconds(std::min<std::uint64_t>(limit_ms, LONG_MAX));
    request.keep_body = rpc_reply_limit;
    auto response = co_await local_http(std::move(request));
    switch (response.failure) {
    // The reply body decides the result; the HTTP status is not consulted.
    case LocalFailure::none: co_return read_rpc_reply(response.body);
    case LocalFailure::timed_out: co_return std::unexpected(std::string(no_answer));
    case LocalFailure::not_connected: co_return std::unexpected(std::string(not_running));
    case LocalFailure::body: co_return std::unexpected(std::string(odd_answer));
    case LocalFailure::other: break;
    }
    co_return std::unexpected(response.error);
}
