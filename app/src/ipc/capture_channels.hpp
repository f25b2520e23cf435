#pragma once
// The channels of the TikTok capture views.
#include "ipc/dispatch.hpp"

boost::asio::awaitable<ChannelResult> ttwv_status_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> ttwv_show_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> ttwv_block_video_channel(ChannelCall& call);
