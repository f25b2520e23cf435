#include "commands/dispatch.hpp"

#include "script/line_engine.hpp"

void dispatch_rpc(LineEngine& engine, const std::string& method, Json params, ReplySender<RpcResult> reply)
{
    reply.send(std::unexpected("Không có lệnh: " + method));
}

void run_rpc_job(LineEngine& engine, const std::string& method, Json params, ReplySender<RpcResult> reply)
{
    dispatch_rpc(engine, method, params.is_object() ? std::move(params) : Json::object(), std::move(reply));
}

void job_apply_euler_key(LineEngine& engine, const std::string& key)
{
    // The live session's key switch arrives with the live-session work.
}
