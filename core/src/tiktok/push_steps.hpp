#pragma once
// Between the connect attempt and its two transports. The plain and the TLS push
// connections are compiled in units of their own (push_plain.cpp, push_tls.cpp):
// each instantiates the whole WebSocket stack once, and together in one unit they
// made the slowest object of the build.
#include "tiktok/event_sender.hpp"
#include "tiktok/push_connection.hpp"
#include "tiktok/web_client.hpp"
#include "tiktok/webcast_proto.hpp"
#include "tiktok/webcast_settings.hpp"

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace push_steps {

inline constexpr std::string_view timed_out_text = "Timed out whilst connecting to WebSocket";
inline constexpr std::string_view connect_failed_prefix = "Error connecting to WebSocket: ";
inline constexpr std::string_view cancelled_text = "connect cancelled";

// Everything the transport needs once the room is known.
struct ConnectPlan {
    TiktokAddress address;
    std::string cookies;
    bool send_cookies = true;
    std::string enter_frame;
    std::uint64_t room_id = 0;
    bool ended_at_start = false; // the first batch ended the live
    std::uint64_t generation = 0;
    LiveEventSender events;
    WebcastSettings settings;
};

// Opens the socket within the connect limit, enters the room, hands over the first
// batch and starts the push loop on a strand of its own.
asio::awaitable<std::expected<PushLoopHandle, std::string>> open_plain_push(ConnectPlan plan, std::stop_token stop);
// The same over TLS, verified against the settings' root certificates only.
asio::awaitable<std::expected<PushLoopHandle, std::string>> open_tls_push(ConnectPlan plan, std::stop_token stop);

} // namespace push_steps
