#include "commands/dispatch.hpp"

#include "commands/broadcast.hpp"
#include "commands/line_status.hpp"
#include "commands/music_methods.hpp"
#include "commands/snapshot.hpp"
#include "lines/lines_admin.hpp"
#include "lines/registry.hpp"
#include "script/line_engine.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace {

void rpc_add_line(LineEngine&, Json&, RpcReply reply)
{
    // Adding waits for a port and a new thread; the calling line is free again at once.
    spawn_task(rpc_lines_add(std::move(reply)));
}

void rpc_list_lines(LineEngine&, Json&, RpcReply reply)
{
    reply_ok(reply, list_line_summaries());
}

void rpc_remove_line(LineEngine&, Json& params, RpcReply reply)
{
    double raw = params.is_object() ? json_to_f64(params.value("id", Json())) : 0;
    std::uint32_t id = 0;
    if (!std::isnan(raw))
        id = static_cast<std::uint32_t>(std::trunc(std::clamp(raw, 0.0, 4294967295.0)));
    // A line may remove itself: the stop is waited for off its thread.
    spawn_task(rpc_lines_remove(id, std::move(reply)));
}

const std::unordered_map<std::string_view, RpcMethod>& method_table()
{
    static const std::unordered_map<std::string_view, RpcMethod> table = [] {
        std::unordered_map<std::string_view, RpcMethod> methods = {
            { "lines.add", rpc_add_line },
            { "lines.list", rpc_list_lines },
            { "lines.remove", rpc_remove_line },
        };
        for (auto const& [name, method] : music_methods())
            methods.emplace(name, method);
        return methods;
    }();
    return table;
}

} // namespace

RpcMethod find_rpc_method(std::string_view name)
{
    auto found = method_table().find(name);
    return found == method_table().end() ? nullptr : found->second;
}

std::string no_such_method_text(std::string_view method)
{
    return "Không có lệnh: " + std::string(method);
}

void dispatch_rpc(LineEngine& engine, const std::string& method, Json params, RpcReply reply)
{
    if (auto handler = find_rpc_method(method)) {
        handler(engine, params, std::move(reply));
        return;
    }
    // "game." names belong to the running game's rules; no game can be loaded yet,
    // so they get the answer of any unknown name.
    reply_err(reply, no_such_method_text(method));
}

void run_rpc_job(LineEngine& engine, const std::string& method, Json params, RpcReply reply)
{
    dispatch_rpc(engine, method, std::move(params), std::move(reply));
}

void reply_ok(RpcReply& reply, Json value)
{
    reply.send(RpcResult(std::move(value)));
}

void reply_err(RpcReply& reply, std::string text)
{
    reply.send(std::unexpected(std::move(text)));
}

std::string param_text(const Json& params, std::string_view key)
{
    if (!params.is_object())
        return "";
    auto found = params.find(std::string(key));
    return found == params.end() ? std::string() : json_to_text(*found);
}

std::string core_setting_text(const LineEngine& engine, std::string_view key)
{
    auto found = engine.settings.find(std::string(key));
    return found == engine.settings.end() ? std::string() : json_to_text(*found);
}

void push_line_state(LineEngine& engine)
{
    broadcast_to_clients(*engine.shared, "live.state", build_state_snapshot(engine));
    publish_line_status(engine);
}

void job_apply_euler_key(LineEngine& engine, const std::string& key)
{
    // The live session's key switch arrives with the live-session work.
}
