/*
 * Carries a JSON-RPC call to the line that must answer it and brings the answer back.
 * request_line_rpc posts a job holding the reply sender, the job calls dispatch_rpc with the
 * engine, and the coroutine waits on the receiver meanwhile.
 */
#include "commands/dispatch.hpp"

#include "game/game_calls.hpp"
#include "lines/line_engine.hpp"
#include "script/line_wiring.hpp"

void dispatch_rpc(LineEngine& engine, const std::string& method, Json params, RpcReply reply)
{
    // Wired methods come first, so a wired name starting with "game." wins over
    // dispatch_game_call.
    if (auto handler = engine.wiring->find_method(method)) {
        handler(engine, params, std::move(reply));
        return;
    }
    if (method.size() >= 5 && method.starts_with("game."))
        return dispatch_game_call(engine, method, params, std::move(reply));
    reply_err(reply, no_such_method_text(method));
}

asio::awaitable<RpcResult> request_line_rpc(const Line& line, std::string method, Json params)
{
    auto [sender, receiver] = make_reply_slot<RpcResult>();
    bool posted = line.send(LineMessage { LineMessage::Job {
        [method = std::move(method), params = std::move(params), sender = std::move(sender)](LineEngine& engine) mutable {
            dispatch_rpc(engine, method, std::move(params), std::move(sender));
        } } });
    if (!posted)
        co_return std::unexpected(std::string(line_gone_text));
    auto answer = co_await receiver.wait();
    // The job was accepted but no answer came through the slot; the caller gets the same error as
    // for a failed post.
    if (!answer)
        co_return std::unexpected(std::string(line_gone_text));
    co_return std::move(*answer);
}
