#pragma once
// The live assistant's channels: its state for one line, its settings, the fan
// book's export, reset and new live, and the reader's queue.
#include "ipc/dispatch.hpp"

boost::asio::awaitable<ChannelResult> assist_get_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> assist_set_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> assist_csv_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> assist_reset_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> assist_clear_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> assist_newlive_channel(ChannelCall& call);

// "so-fan-{channel or thu}-{today}.csv"
std::string fan_export_file_name(const std::string& channel, const std::string& today);
