/*
 * The channels that act on a single line find it in argument 0. Opening and reloading expect an
 * item there that describes the window; the others read just the line's number.
 */
#pragma once
// The channels of the game windows and the main window's display.
#include "ipc/dispatch.hpp"

// Also turns the line's auto-open on; game_close_channel turns it off.
boost::asio::awaitable<ChannelResult> game_open_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> game_close_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> game_focus_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> game_reload_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> game_status_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> preview_line_channel(ChannelCall& call);
// Argument 1 is the text to speak.
boost::asio::awaitable<ChannelResult> assist_test_channel(ChannelCall& call);
// Argument 1 is the flag that shows or hides.
boost::asio::awaitable<ChannelResult> live_show_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> frame_get_channel(ChannelCall& call);
// Argument 0 is the preset's name.
boost::asio::awaitable<ChannelResult> frame_set_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> assist_skip_channel(ChannelCall& call);
// Argument 0 goes through theme_choice before use.
boost::asio::awaitable<ChannelResult> theme_set_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> games_thumbs_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> chrome_refresh_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> admin_open_channel(ChannelCall& call);

// "light" or "dark" exactly, else "system".
std::string theme_choice(const Json& value);
