#pragma once
// One WebSocket client of a line as the broadcaster sees it: the sending end of
// its outgoing text queue and its id.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// A text queued for many clients at once: one immutable copy that they all share.
using SharedText = std::shared_ptr<const std::string>;

// The client's outgoing queue: many producers (broadcasts, replies), one consumer
// (the client's writer). It is bounded by the bytes it holds: a client that stops
// reading while its connection stays open would otherwise grow it without end.
// Reaching the bound closes the queue, which drops the client.
class WsOutbox {
public:
    WsOutbox(boost::asio::any_io_executor executor, std::size_t byte_limit);

    // False when the queue is closed, or when this text would take it over its
    // bound (the queue is closed then). A single text always fits an empty queue.
    bool put(SharedText text);
    bool put(std::string text);

    // The consumer is gone: later puts fail and whatever is queued is dropped.
    void close();
    bool closed() const;
    // Whether the queue was closed because its client fell too far behind.
    bool overflowed() const;

    // The next text for the writer; null once the queue is closed.
    boost::asio::awaitable<SharedText> next();
    // Completes once the queue is closed; true when its client fell too far behind.
    // The writer may be stuck on a full socket by then, so it cannot be the one to see it.
    boost::asio::awaitable<bool> closing();

private:
    // Every text costs a little on top of its bytes, so a flood of tiny texts is bounded too.
    static constexpr std::size_t per_text_cost = 64;

    mutable std::mutex lock_;
    std::deque<SharedText> texts_;
    std::size_t bytes_ = 0;
    std::size_t byte_limit_;
    bool closed_ = false;
    bool overflowed_ = false;
    // Rung by producers; capacity one, so ringing an already rung bell costs nothing.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> closing_bell_;
};

struct WsClient {
    std::shared_ptr<WsOutbox> sender;
    std::uint64_t id = 0;
};
