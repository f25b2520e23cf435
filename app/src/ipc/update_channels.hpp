#pragma once
// The update page's channels: check now, show the last check, install.
#include "ipc/dispatch.hpp"

boost::asio::awaitable<ChannelResult> upd_check_channel(ChannelCall& call);
// {current, contact, last}
boost::asio::awaitable<ChannelResult> upd_cached_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> upd_install_channel(ChannelCall& call);
