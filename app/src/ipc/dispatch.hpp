#pragma once
// The desktop channels by name: every front-end request is one of them.
#include "ipc/reply.hpp"
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

struct ChannelCall {
    App& app;
    const Args& args;
    // core_port, read once when the call starts.
    std::uint16_t default_port;
};

// Answers "Không có lệnh {ch}" for a name that matches no channel exactly.
boost::asio::awaitable<ChannelResult> dispatch_ipc(App& app, std::string ch, Args args);
