/*
 * Passes the page's requests to the TikTok capture views and returns their answers, with arguments
 * read by position.
 */
#include "ipc/capture_channels.hpp"

#include "ttview/capture_state.hpp"
#include "ttview/capture_views.hpp"

boost::asio::awaitable<ChannelResult> ttwv_status_channel(ChannelCall&)
{
    co_return tiktok_view_status();
}

boost::asio::awaitable<ChannelResult> ttwv_show_channel(ChannelCall& call)
{
    std::uint32_t line = parse_line_id(arg(call.args, 0));
    co_return show_tiktok_view(line, arg_flag(call.args, 1), arg_text(call.args, 2));
}

boost::asio::awaitable<ChannelResult> ttwv_block_video_channel(ChannelCall& call)
{
    // A missing argument arrives as null, which is not a boolean, so it turns the blocking on just
    // as true does.
    const Json& flag = arg(call.args, 0);
    // Only the JSON value false turns the blocking off.
    co_return set_block_video(!(flag.is_boolean() && !flag.get<bool>()));
}
