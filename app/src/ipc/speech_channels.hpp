/*
 * Each channel takes its ChannelCall by reference, so the call has to live until the awaitable has
 * finished.
 */
#pragma once
// The front-end's speech settings: the engines' state, their installers, their
// servers, and cloned voices.
#include "ipc/dispatch.hpp"

boost::asio::awaitable<ChannelResult> tts_status_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> tts_start_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> tts_omni_start_channel(ChannelCall& call);
// Argument 0 is an object with `name` and `audio`.
boost::asio::awaitable<ChannelResult> tts_vn_clone_channel(ChannelCall& call);
// Argument 0 is the voice's id as text.
boost::asio::awaitable<ChannelResult> tts_vn_delete_channel(ChannelCall& call);
// Argument 0 also carries `text`, beside `name` and `audio`.
boost::asio::awaitable<ChannelResult> tts_omni_clone_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> tts_omni_delete_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> tts_install_channel(ChannelCall& call);
boost::asio::awaitable<ChannelResult> tts_omni_install_channel(ChannelCall& call);
