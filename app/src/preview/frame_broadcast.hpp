#pragma once
// A broadcast of JPEG frames from one capture thread to many readers: room for
// the 4 newest frames, a send never blocks, a slow reader is told how many it
// missed and goes on with the oldest frame still held, and readers see the end
// once every sender is gone.
#include "base/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <vector>

class FrameSubscription;
class FrameSender;
FrameSubscription subscribe(const FrameSender& sender);

using Frame = std::shared_ptr<const std::vector<unsigned char>>;

struct FrameRead {
    // `stopped`: the wait was cancelled (its reader is going away), nothing was read.
    enum class Kind { frame, lagged, ended, stopped };
    Kind kind = Kind::ended;
    Frame frame;
    std::uint64_t missed = 0;
};

struct FrameChannel;

class FrameSender {
public:
    FrameSender() = default;
    explicit FrameSender(std::shared_ptr<FrameChannel> channel);
    FrameSender(const FrameSender& other);
    FrameSender& operator=(const FrameSender& other);
    FrameSender(FrameSender&& other) noexcept;
    FrameSender& operator=(FrameSender&& other) noexcept;
    ~FrameSender();

    // False (the frame is not kept) when no subscription exists.
    bool send(Frame frame) const;
    std::size_t subscription_count() const;
    bool same_channel(const FrameSender& other) const;
    explicit operator bool() const { return channel_ != nullptr; }

private:
    friend FrameSubscription subscribe(const FrameSender& sender);
    void release();
    std::shared_ptr<FrameChannel> channel_;
};

class FrameSubscription {
public:
    FrameSubscription() = default;
    explicit FrameSubscription(std::shared_ptr<FrameChannel> channel);
    FrameSubscription(FrameSubscription&& other) noexcept;
    FrameSubscription& operator=(FrameSubscription&& other) noexcept;
    FrameSubscription(const FrameSubscription&) = delete;
    FrameSubscription& operator=(const FrameSubscription&) = delete;
    ~FrameSubscription();

    // Waits on the awaiting task's executor for the next frame, a lag report or the end.
    // The wait can be cancelled (a reader racing it against its client's end): it then
    // gives `stopped` at once instead of holding the reader until the next frame.
    asio::awaitable<FrameRead> next();
    // The same without waiting: nothing when no frame is due yet.
    std::optional<FrameRead> try_next();

    // What tells a waiting reader that a frame came or the broadcast ended: one signal held at most.
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

private:
    void release();
    std::shared_ptr<FrameChannel> channel_;
    std::shared_ptr<Wake> wake_;
    std::uint64_t position_ = 0;
};

// A new broadcast with its first subscription.
std::pair<FrameSender, FrameSubscription> make_frame_broadcast();
// Another subscription to the broadcast of a sender; it starts with the newest frame sent.
FrameSubscription subscribe(const FrameSender& sender);
