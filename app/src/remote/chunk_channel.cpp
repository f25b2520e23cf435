/*
 * Broadcasts chunks from publishing handles to independent receivers through one ring under a
 * mutex. Publishing stores a chunk and signals the receivers; each keeps its own position and
 * rereads the ring after a signal, so signals carry no data and may merge. Handles are counted,
 * and when the last one goes the receivers are woken to find the end.
 */
#include "remote/chunk_channel.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>

#include <mutex>
#include <vector>

struct ChunkRing {
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex mutex;
    std::array<AudioChunk, chunk_slots> slots;
    // Counts all stored chunks and never wraps to the ring's size; chunk n lies in slot n % 64. At
    // 70 the ring holds chunks 6 to 69, the last in slot 5.
    std::uint64_t published = 0;
    std::size_t senders = 0;
    // One entry for each living receiver, so its size is also the listener count.
    std::vector<std::shared_ptr<Wake>> wakes;

    // Works on a copy, called without the mutex. A full channel refuses the signal, which is fine:
    // one is already pending.
    void wake_all(std::vector<std::shared_ptr<Wake>> wakes)
    {
        for (auto& wake : wakes)
            wake->try_send(boost::system::error_code {});
    }
};

ChunkSender make_chunk_channel()
{
    return ChunkSender(std::make_shared<ChunkRing>());
}

ChunkSender::ChunkSender(std::shared_ptr<ChunkRing> ring)
    : ring_(std::move(ring))
{
    std::lock_guard lock(ring_->mutex);
    ++ring_->senders;
}

ChunkSender::ChunkSender(const ChunkSender& other)
    : ring_(other.ring_)
{
    std::lock_guard lock(ring_->mutex);
    ++ring_->senders;
}

ChunkSender::~ChunkSender()
{
    // A moved-from handle has no ring; its count went with the move.
    if (!ring_)
        return;
    std::vector<std::shared_ptr<ChunkRing::Wake>> wakes;
    {
        std::lock_guard lock(ring_->mutex);
        if (--ring_->senders == 0)
            wakes = ring_->wakes;
    }
    ring_->wake_all(std::move(wakes));
}

void ChunkSender::publish(AudioChunk chunk) const
{
    std::vector<std::shared_ptr<ChunkRing::Wake>> wakes;
    // Holds the old chunk until the lock is released, so freeing its memory does not delay
    // receivers.
    AudioChunk overwritten;
    {
        std::lock_guard lock(ring_->mutex);
        if (ring_->wakes.empty())
            return;
        overwritten = std::move(ring_->slots[ring_->published % chunk_slots]);
        ring_->slots[ring_->published % chunk_slots] = std::move(chunk);
        ++ring_->published;
        wakes = ring_->wakes;
    }
    ring_->wake_all(std::move(wakes));
}

std::size_t ChunkSender::receiver_count() const
{
    std::lock_guard lock(ring_->mutex);
    return ring_->wakes.size();
}

ChunkReceiver::ChunkReceiver(const ChunkSender& sender)
    : ring_(sender.ring_)
{
    std::lock_guard lock(ring_->mutex);
    // One pending signal is all a receiver needs: it looks at the ring on every wake.
    wake_ = std::make_shared<Wake>(app_runtime().get_executor(), 1);
    ring_->wakes.push_back(wake_);
    // Starts at the present end: a new listener gets no older chunks.
    position_ = ring_->published;
}

ChunkReceiver::~ChunkReceiver()
{
    std::lock_guard lock(ring_->mutex);
    std::erase(ring_->wakes, wake_);
}

void ChunkReceiver::interrupt()
{
    {
        std::lock_guard lock(ring_->mutex);
        interrupted_ = true;
    }
    wake_->try_send(boost::system::error_code {});
}

// Chunks still in the ring are handed out before the end is reported, but an interrupt wins over
// both. With 100 published and position 10, the gap of 90 exceeds 64, so reading resumes at chunk
// 36.
asio::awaitable<std::optional<AudioChunk>> ChunkReceiver::next()
{
    for (;;) {
        {
            std::lock_guard lock(ring_->mutex);
            if (interrupted_)
                co_return std::nullopt;
            // Too far behind: the missed chunks are gone, the oldest kept one is next.
            if (ring_->published - position_ > chunk_slots)
                position_ = ring_->published - chunk_slots;
            if (position_ < ring_->published)
                co_return ring_->slots[position_++ % chunk_slots];
            if (ring_->senders == 0)
                co_return std::nullopt;
        }
        // A signal sent after the lock was released stays buffered, so it is not missed. An
        // outdated one only costs another look at the ring.
        auto [error] = co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::nullopt;
    }
}
