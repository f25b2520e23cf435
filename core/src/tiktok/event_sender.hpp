#pragma once
// How the TikTok tasks hand events to their line: through the line's event channel.
#include "base/task.hpp"
#include "lines/line.hpp"
#include "tiktok/live_event.hpp"

#include <cstdint>
#include <memory>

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

private:
    std::shared_ptr<EventChannel> channel_;
};
