#pragma once
// The one road from the capture views to the core: items stamped with their
// line's capture session, queued, and posted one at a time, in order, each to
// its own line's port.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

using Json = nlohmann::ordered_json;

struct CaptureForwardItem {
    std::string method;
    std::uint16_t port = 0;
    Json params;
    std::size_t bytes = 0;
};

// A first-in-first-out queue bounded in items and bytes: over either bound the
// oldest items make room. Not locked; the forwarding holds its own lock around it.
class CaptureForwardQueue {
public:
    CaptureForwardQueue(std::size_t item_limit, std::size_t byte_limit);
    // How many older items had to go to make room.
    std::size_t push(CaptureForwardItem item);
    std::optional<CaptureForwardItem> pop();
    std::size_t size() const { return items_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t item_limit_;
    std::size_t byte_limit_;
    std::size_t bytes_ = 0;
    std::deque<CaptureForwardItem> items_;
};

inline constexpr std::size_t capture_queue_items = 4096;
inline constexpr std::size_t capture_queue_bytes = 64u << 20;

// Stamps `params` (an object) with the line's `sid` and queues it for the line's
// port; dropped when the line is not being captured or forwarding has not started.
void forward_capture_to_core(std::uint32_t line, const std::string& method, Json params);
// Creates the queue once and starts the task that drains it; later calls do nothing.
void start_capture_forwarding();
