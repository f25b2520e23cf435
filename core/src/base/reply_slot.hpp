#pragma once
// One-shot reply slots. The sender delivers at most one value; dropping it
// unsent closes the slot, which the waiting coroutine sees as "nothing".
#include "base/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

template<class T>
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

template<class T>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<ReplyChannel<T>> channel)
        : channel_(std::move(channel))
    {
    }
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept
    {
        if (this != &other) {
            drop();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~ReplySender() { drop(); }

    // True when the value reached the slot; false when nobody waits any more.
    bool send(T value)
    {
        if (!channel_)
            return false;
        bool delivered = channel_->try_send(boost::system::error_code {}, std::optional<T>(std::move(value)));
        channel_.reset();
        return delivered;
    }

    explicit operator bool() const { return channel_ != nullptr; }

private:
    void drop()
    {
        if (channel_)
            channel_->close();
        channel_.reset();
    }
    std::shared_ptr<ReplyChannel<T>> channel_;
};

template<class T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<ReplyChannel<T>> channel)
        : channel_(std::move(channel))
    {
    }

    // The value, or nothing when the sender was dropped unsent.
    asio::awaitable<std::optional<T>> wait()
    {
        auto [error, value] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::nullopt;
        co_return std::move(value);
    }

    // As wait(), but gives nothing once `limit` has passed.
    asio::awaitable<std::optional<T>> wait_for(std::chrono::steady_clock::duration limit)
    {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto outcome = co_await (wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 0)
            co_return std::move(std::get<0>(outcome));
        co_return std::nullopt;
    }

private:
    std::shared_ptr<ReplyChannel<T>> channel_;
};

template<class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot()
{
    auto channel = std::make_shared<ReplyChannel<T>>(core_runtime().get_executor(), 1);
    return { ReplySender<T>(channel), ReplyReceiver<T>(channel) };
}

// A slot that carries no value: an acknowledgement or a stop signal.
using Signal = std::monostate;
