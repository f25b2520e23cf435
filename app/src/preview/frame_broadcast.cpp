#include "preview/frame_broadcast.hpp"

#include <boost/asio/associated_executor.hpp>

#include <array>
#include <functional>
#include <mutex>

namespace {

constexpr std::uint64_t held_frames = 4;

}

struct FrameChannel {
    std::mutex mutex;
    std::array<Frame, held_frames> slots;
    std::uint64_t sent = 0;
    std::size_t senders = 0;
    std::size_t subscriptions = 0;
    std::vector<std::function<void()>> waiters;

    // Under the lock: what the reader at `position` gets now, or nothing when it must wait.
    std::optional<FrameRead> read_at(std::uint64_t& position)
    {
        if (position < sent) {
            if (sent - position > held_frames) {
                FrameRead lag { FrameRead::Kind::lagged, nullptr, sent - held_frames - position };
                position = sent - held_frames;
                return lag;
            }
            FrameRead read { FrameRead::Kind::frame, slots[position % held_frames], 0 };
            ++position;
            return read;
        }
        if (senders == 0)
            return FrameRead { FrameRead::Kind::ended, nullptr, 0 };
        return std::nullopt;
    }

    std::vector<std::function<void()>> take_waiters()
    {
        std::vector<std::function<void()>> taken;
        taken.swap(waiters);
        return taken;
    }
};

FrameSender::FrameSender(std::shared_ptr<FrameChannel> channel)
    : channel_(std::move(channel))
{
    if (channel_) {
        std::lock_guard lock(channel_->mutex);
        ++channel_->senders;
    }
}

FrameSender::FrameSender(const FrameSender& other)
    : FrameSender(other.channel_)
{
}

FrameSender& FrameSender::operator=(const FrameSender& other)
{
    if (this != &other) {
        FrameSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

FrameSender::FrameSender(FrameSender&& other) noexcept
    : channel_(std::move(other.channel_))
{
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept
{
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

FrameSender::~FrameSender()
{
    release();
}

void FrameSender::release()
{
    if (!channel_)
        return;
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(channel_->mutex);
        if (--channel_->senders == 0)
            woken = channel_->take_waiters();
    }
    for (auto& wake : woken)
        wake();
    channel_.reset();
}

bool FrameSender::send(Frame frame) const
{
    if (!channel_)
        return false;
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->subscriptions == 0)
            return false;
        channel_->slots[channel_->sent % held_frames] = std::move(frame);
        ++channel_->sent;
        woken = channel_->take_waiters();
    }
    for (auto& wake : woken)
        wake();
    return true;
}

std::size_t FrameSender::subscription_count() const
{
    if (!channel_)
        return 0;
    std::lock_guard lock(channel_->mutex);
    return channel_->subscriptions;
}

bool FrameSender::same_channel(const FrameSender& other) const
{
    return channel_ && channel_ == other.channel_;
}

FrameSubscription::FrameSubscription(std::shared_ptr<FrameChannel> channel)
    : channel_(std::move(channel))
{
    if (channel_) {
        std::lock_guard lock(channel_->mutex);
        ++channel_->subscriptions;
        // A reader that joins a running broadcast starts with its newest frame: the
        // picture of a still window would otherwise not come until it changes.
        position_ = channel_->sent > 0 ? channel_->sent - 1 : 0;
    }
}

FrameSubscription::FrameSubscription(FrameSubscription&& other) noexcept
    : channel_(std::move(other.channel_))
    , position_(other.position_)
{
}

FrameSubscription& FrameSubscription::operator=(FrameSubscription&& other) noexcept
{
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
        position_ = other.position_;
    }
    return *this;
}

FrameSubscription::~FrameSubscription()
{
    release();
}

void FrameSubscription::release()
{
    if (!channel_)
        return;
    {
        std::lock_guard lock(channel_->mutex);
        --channel_->subscriptions;
    }
    channel_.reset();
}

std::optional<FrameRead> FrameSubscription::try_next()
{
    if (!channel_)
        return FrameRead {};
    std::lock_guard lock(channel_->mutex);
    return channel_->read_at(position_);
}

asio::awaitable<FrameRead> FrameSubscription::next()
{
    if (!channel_)
        co_return FrameRead {};
    for (;;) {
        if (auto ready = try_next())
            co_return *ready;
        // Wakes when a frame is sent or the last sender goes; the read is then tried again.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto wake = [shared] {
                    auto executor = asio::get_associated_executor(*shared);
                    asio::post(executor, [shared] { std::move (*shared)(); });
                };
                std::unique_lock lock(channel_->mutex);
                if (channel_->sent > position_ || channel_->senders == 0) {
                    lock.unlock();
                    wake();
                    return;
                }
                channel_->waiters.push_back(std::move(wake));
            },
            asio::use_awaitable);
    }
}

std::pair<FrameSender, FrameSubscription> make_frame_broadcast()
{
    auto channel = std::make_shared<FrameChannel>();
    FrameSubscription first(channel);
    return { FrameSender(channel), std::move(first) };
}

FrameSubscription subscribe(const FrameSender& sender)
{
    return FrameSubscription(sender.channel_);
}
