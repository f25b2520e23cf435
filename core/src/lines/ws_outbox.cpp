#include "lines/ws_outbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

WsOutbox::WsOutbox(asio::any_io_executor executor, std::size_t byte_limit)
    : byte_limit_(byte_limit)
    , doorbell_(executor, 1)
    , closing_bell_(std::move(executor), 1)
{
}

bool WsOutbox::put(std::string text)
{
    return put(std::make_shared<const std::string>(std::move(text)));
}

bool WsOutbox::put(SharedText text)
{
    std::deque<SharedText> dropped;
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return false;
        auto cost = text->size() + per_text_cost;
        if (!texts_.empty() && bytes_ + cost > byte_limit_) {
            closed_ = true;
            overflowed_ = true;
            dropped.swap(texts_);
            bytes_ = 0;
        } else {
            bytes_ += cost;
            texts_.push_back(std::move(text));
        }
    }
    doorbell_.try_send(boost::system::error_code {});
    if (!dropped.empty())
        closing_bell_.try_send(boost::system::error_code {});
    return dropped.empty();
}

void WsOutbox::close()
{
    std::deque<SharedText> dropped;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        dropped.swap(texts_);
        bytes_ = 0;
    }
    doorbell_.try_send(boost::system::error_code {});
    closing_bell_.try_send(boost::system::error_code {});
}

bool WsOutbox::closed() const
{
    std::lock_guard guard(lock_);
    return closed_;
}

bool WsOutbox::overflowed() const
{
    std::lock_guard guard(lock_);
    return overflowed_;
}

asio::awaitable<SharedText> WsOutbox::next()
{
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (closed_)
                co_return nullptr;
            if (!texts_.empty()) {
                SharedText text = std::move(texts_.front());
                texts_.pop_front();
                bytes_ -= text->size() + per_text_cost;
                co_return text;
            }
        }
        // A put between the look above and this wait has rung the bell already.
        auto [error] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return nullptr;
    }
}

asio::awaitable<bool> WsOutbox::closing()
{
    {
        std::lock_guard guard(lock_);
        if (closed_)
            co_return overflowed_;
    }
    (void)co_await closing_bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return overflowed();
}
