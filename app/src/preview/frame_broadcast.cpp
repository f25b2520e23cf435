#include "preview/frame_broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <mutex>
#include <utility>

namespace {

constexpr std::uint64_t held_frames = 4;

}

struct FrameChannel {
    using Wake = FrameSubscription::Wake;
    std::mutex mutex;
    std::array<Frame, held_frames> slots;
    std::uint64_t sent = 0;
    std::size_t senders = 0;
    std::size_t subscriptions = 0;
    // The wakes of the subscriptions that have waited for a frame.
    std::vector<std::shared_ptr<Wake>> wakes;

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

    // Outside the lock.
    static void wake_all(const std::vector<std::shared_ptr<Wake>>& woken)
    {
        // Refused only when the reader already has a wake waiting: it looks at the ring
        // on every wake, so one is all it needs.
        for (const auto& wake : woken)
            (void)wake->try_send(boost::system::error_code {});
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
    std::vector<std::shared_ptr<FrameChannel::Wake>> woken;
    {
        std::lock_guard lock(channel_->mutex);
        if (--channel_->senders == 0)
            woken = channel_->wakes;
    }
    FrameChannel::wake_all(woken);
    channel_.reset();
}

bool FrameSender::send(Frame frame) const
{
    if (!channel_)
        return false;
    std::vector<std::shared_ptr<FrameChannel::Wake>> woken;
    // The frame it replaces is let go outside the lock.
    Frame replaced;
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->subscriptions == 0)
            return false;
        replaced = std::exchange(channel_->slots[channel_->sent % held_frames], std::move(frame));
        ++channel_->sent;
        woken = channel_->wakes;
    }
    FrameChannel::wake_all(woken);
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
    , wake_(std::move(other.wake_))
    , position_(other.position_)
{
}

FrameSubscription& FrameSubscription::operator=(FrameSubscription&& other) noexcept
{
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
        wake_ = std::move(other.wake_);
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
        if (wake_)
            std::erase(channel_->wakes, wake_);
    }
    channel_.reset();
    wake_.reset();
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
    if (!wake_) {
        wake_ = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
        std::lock_guard lock(channel_->mutex);
        channel_->wakes.push_back(wake_);
    }
    for (;;) {
        if (auto ready = try_next())
            co_return *ready;
        // Wakes when a frame is sent or the last sender goes; the read is then tried again.
        // A wake sent between the look above and this wait is kept by the channel.
        auto [error] = co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return FrameRead { FrameRead::Kind::stopped, nullptr, 0 };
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
