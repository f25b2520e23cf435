#pragma once
// How the TikTok tasks hand events to their line: through the line's event channel.
#include "base/task.hpp"
#include "tiktok/live_event.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

// The asynchronous producers (the live-room tasks) put events here; the line's relay
// takes them on into its command channel. The capacity bounds what the network can pile up.
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LiveEvent)>;
inline constexpr std::size_t event_channel_capacity = 4096;

class LiveEventSender {
public:
    LiveEventSender() = default;
    explicit LiveEventSender(std::shared_ptr<EventChannel> channel)
        : channel_(std::move(channel))
    {
    }

    // Tags the event with its connection generation and queues it for the line. The
    // channel has a bound, so this waits while the line is behind (the socket is then
    // simply not read); false once the line is gone, and the event is dropped.
    asio::awaitable<bool> send(std::uint64_t generation, LiveEvent event) const;

    explicit operator bool() const { return channel_ != nullptr; }

    // Where the line's room is read: the channel's own executor, else the shared runtime.
    asio::any_io_executor home() const { return channel_ ? channel_->get_executor() : core_runtime().get_executor(); }

private:
    std::shared_ptr<EventChannel> channel_;
};
