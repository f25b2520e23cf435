#pragma once
// Hands the events of one batch of room messages to the line, in order.
#include "base/task.hpp"
#include "tiktok/event_sender.hpp"
#include "tiktok/push_events.hpp"

#include <cstdint>
#include <vector>

enum class BatchOutcome { go, live_ended, line_gone };

// Converts one batch and sends its events in order. `line_gone` when the line no longer
// takes events (the rest is dropped).
asio::awaitable<BatchOutcome> decode_push_events(const std::vector<webcast::BaseMsg>& messages, std::uint64_t generation,
    const LiveEventSender& events);
