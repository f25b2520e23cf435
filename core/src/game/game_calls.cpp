/*
 * Hands a game.* call to the running rules and keeps its reply in pending_calls under a fresh id
 * until something settles it. The answer may come while the script is being called or long after.
 * A call the script does not accept is answered here at once, and a cut-off script has all its
 * waiting calls answered together.
 */
#include "game/game_calls.hpp"

#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "script/line_script.hpp"
#include "script/script_calls.hpp"

#include <fmt/format.h>

#include <array>

void dispatch_game_call(LineEngine& engine, const std::string& method, const Json& params, RpcReply reply)
{
    auto& state = game_state(engine);
    if (!state.game)
        return reply_err(reply, no_game_call_text(engine, method));
    // A page that keeps calling a game that never answers must not grow the map without end.
    if (state.pending_calls.size() >= pending_game_calls_limit)
        return reply_err(reply, "Game đang bận, chưa trả lời các lệnh trước");
    auto id = ++state.rpc_seq;
    // Stored before the script runs, because the rules may answer this id from inside the call
    // below.
    state.pending_calls.emplace(id, PendingGameCall { method, std::move(reply) });
    // The rules get the name without its prefix: "game.spin" arrives as "spin".
    std::array<jsrt::CallArg, 3> args { method.substr(5), json_dump(params), static_cast<double>(id) };
    auto accepted = call_host(engine, "rpc", args);
    if (accepted && accepted->kind == jsrt::Kind::Bool && accepted->boolean)
        return;
    // Looked up again by id, since the script may have changed the map meanwhile.
    auto& pending = game_state(engine).pending_calls;
    auto waiting = pending.find(id);
    if (waiting == pending.end())
        return; // the rules answered already
    auto call = std::move(waiting->second);
    pending.erase(waiting);
    reply_err(call.reply, no_such_method_text(method));
}

void answer_cut_game_calls(LineEngine& engine, jsrt::ScriptError::Cut cut)
{
    if (cut == jsrt::ScriptError::Cut::none)
        return;
    // Emptied before replying, so a call added meanwhile stays out of this loop.
    auto pending = std::move(game_state(engine).pending_calls);
    game_state(engine).pending_calls.clear();
    auto const& limits = script_settings(engine);
    auto text = cut == jsrt::ScriptError::Cut::time
        ? fmt::format("Mã JS của game chạy quá {} ms nên đã bị ngắt", limits.call_limit.count())
        : jsrt::out_of_memory_text(limits.heap_limit);
    for (auto& [id, call] : pending)
        reply_err(call.reply, text);
}
