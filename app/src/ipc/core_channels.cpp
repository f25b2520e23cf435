/*
 * Forwards JSON-RPC calls to the core and controls its process. Stop and restart wait for the
 * action to end before they read the status, so the reply describes the state afterwards.
 */
#include "ipc/core_channels.hpp"

#include "core/core_process.hpp"
#include "core/core_rpc.hpp"
#include "core/core_status.hpp"

namespace {

constexpr std::uint64_t default_rpc_limit_ms = 8'000;

}

std::uint64_t rpc_time_limit(const Args& args)
{
    auto limit = arg_uint(args, 3);
    // 250 stays 250, while 0, -5, the text "250" and a missing argument give 8000.
    return limit && *limit != 0 ? *limit : default_rpc_limit_ms;
}

boost::asio::awaitable<ChannelResult> rpc_channel(ChannelCall& call)
{
    std::uint16_t port = arg_port(call.args, 0, call.default_port);
    // The parameters go on whole, as null when the page sent none.
    co_return co_await core_rpc(port, arg_text(call.args, 1), arg(call.args, 2), rpc_time_limit(call.args));
}

boost::asio::awaitable<ChannelResult> core_status_channel(ChannelCall&)
{
    co_return core_status_reply();
}

boost::asio::awaitable<ChannelResult> core_stop_channel(ChannelCall&)
{
    co_await stop_core();
    co_return core_status_reply();
}

boost::asio::awaitable<ChannelResult> core_restart_channel(ChannelCall&)
{
    co_await restart_core();
    co_return core_status_reply();
}
