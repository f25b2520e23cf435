#pragma once
// The desktop around the program: a native question, the clipboard, the system
// browser and the file manager on the data folder. None of them fails.
#include "ipc/dispatch.hpp"

// true when the user confirmed
boost::asio::awaitable<ChannelResult> confirm_channel(ChannelCall& call);
// true
boost::asio::awaitable<ChannelResult> clip_write_channel(ChannelCall& call);
// true, whether the address was opened or refused
boost::asio::awaitable<ChannelResult> ext_open_channel(ChannelCall& call);
// ""
boost::asio::awaitable<ChannelResult> folder_open_channel(ChannelCall& call);

// Only addresses whose scheme is https, in any letter case.
bool is_secure_address(std::string_view address);
