#pragma once
// One WebSocket client of a line as the broadcaster sees it: the sending end of
// its outgoing text queue and its id.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    // As put, but the writer is not woken: ring() or a LoopDelivery does that after.
    bool queue(SharedText text);
    void ring();

    // The consumer is gone: later puts fail and whatever is queued is dropped.
    void close();
    bool closed() const;
    // Whether the queue was closed because its client fell too far behind.
    bool overflowed() const;

    // The next text for the writer; null once the queue is closed.
    boost::asio::awaitable<SharedText> next();
    // Every text waiting, in order, up to `most_bytes` of them (at least one) appended
    // to `batch`; false once the queue is closed. What is taken leaves the bound.
    boost::asio::awaitable<bool> next_batch(std::vector<SharedText>& batch, std::size_t most_bytes);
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

    friend class LoopDelivery;
    std::atomic<bool> wake_due_ { false }; // a LoopDelivery is to ring the doorbell
};

// The wakes of the writers of one connection loop, handed over in one post. The
// loop's own thread then rings their doorbells, which costs it no more than a call;
// rung from the broadcasting thread, every client and text would be a wake of another
// thread. A writer already due to be rung is not asked twice.
class LoopDelivery {
public:
    explicit LoopDelivery(boost::asio::any_io_executor loop);

    // Rings `outbox`'s doorbell on the loop, soon; its texts are already queued.
    void wake(const std::shared_ptr<WsOutbox>& outbox);

private:
    friend class HeldWakes;
    // True when the hand-over is still to be posted.
    bool add_due(const std::shared_ptr<WsOutbox>& outbox);
    void hand_over();

    boost::asio::any_io_executor loop_;
    std::mutex lock_;
    std::vector<std::shared_ptr<WsOutbox>> due_;
    std::vector<std::shared_ptr<WsOutbox>> ringing_; // only the loop's thread touches it
    bool posted_ = false;
};

// While one lives on a thread, the hand-overs its broadcasts need wait for its end and
// then go in one post: the first loop takes its own and passes the others on. A job that
// sends several texts to every page then costs its thread one wake of another thread,
// not one for each loop and text; the loops do the rest side by side.
class HeldWakes {
public:
    HeldWakes();
    HeldWakes(const HeldWakes&) = delete;
    HeldWakes& operator=(const HeldWakes&) = delete;
    ~HeldWakes();
};

// The delivery of the loop that runs `executor`: one for each loop, kept for the process.
std::shared_ptr<LoopDelivery> loop_delivery(const boost::asio::any_io_executor& executor);

struct WsClient {
    std::shared_ptr<WsOutbox> sender;
    std::uint64_t id = 0;
    // How broadcasts reach the client; none queues them from the broadcasting thread.
    std::shared_ptr<LoopDelivery> delivery;
};
