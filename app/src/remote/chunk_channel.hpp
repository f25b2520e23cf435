#pragma once
// The line's sound on its way from one capture to every viewer: a broadcast of
// shared 20 ms chunks with 64 slots. Publishing never waits and overwrites the
// oldest slot; a receiver that fell further behind goes on with the oldest kept.
// The channel closes for its receivers once no publishing handle is left.
#include "base/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using AudioChunk = std::shared_ptr<const std::string>;

struct ChunkRing;

class ChunkSender {
public:
    explicit ChunkSender(std::shared_ptr<ChunkRing> ring);
    ChunkSender(const ChunkSender& other);
    ChunkSender& operator=(const ChunkSender&) = delete;
    ChunkSender(ChunkSender&& other) noexcept = default;
    ChunkSender& operator=(ChunkSender&&) = delete;
    ~ChunkSender();

    // Drops the chunk when nobody listens.
    void publish(AudioChunk chunk) const;
    std::size_t receiver_count() const;

private:
    std::shared_ptr<ChunkRing> ring_;
    friend class ChunkReceiver;
};

class ChunkReceiver {
public:
    explicit ChunkReceiver(const ChunkSender& sender);
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver();

    // The next chunk, or nothing once the channel has closed or `interrupt` was called.
    asio::awaitable<std::optional<AudioChunk>> next();
    // Ends a waiting or later `next`; safe from any thread.
    void interrupt();

private:
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::shared_ptr<ChunkRing> ring_;
    std::shared_ptr<Wake> wake_;
    std::uint64_t position_ = 0;
    bool interrupted_ = false;
};

inline constexpr std::size_t chunk_slots = 64;

// A fresh channel's publishing handle.
ChunkSender make_chunk_channel();
