#pragma once
// The channels through which the front-end reaches the core and controls its process.
#include "ipc/dispatch.hpp"

// The core's JSON-RPC result; a failed call ends with core_rpc's text.
boost::asio::awaitable<ChannelResult> rpc_channel(ChannelCall& call);
// Each answers the core status object {up, starting, msg, err}.
boost::asio::awaitable<ChannelResult> core_status_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> core_stop_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> core_restart_channel(ChannelCall& call);

// Argument 3 when it is a non-negative integer other than 0, else 8,000 ms.
std::uint64_t rpc_time_limit(const Args& args);
