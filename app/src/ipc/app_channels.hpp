#pragma once
// The channels that tell the front-end about the program itself.
#include "ipc/dispatch.hpp"

boost::asio::awaitable<ChannelResult> core_status_channel(ChannelCall& call);
// {base, version, theme, basePort}
boost::asio::awaitable<ChannelResult> app_info_channel(ChannelCall& call);
// {size, text}
boost::asio::awaitable<ChannelResult> log_read_channel(ChannelCall& call);

Json app_info(std::uint16_t default_port);
