#include "tiktok/event_sender.hpp"

#include <boost/asio/as_tuple.hpp>

asio::awaitable<bool> LiveEventSender::send(std::uint64_t generation, LiveEvent event) const
{
    if (!channel_)
        co_return false;
    event.generation = generation;
    // A named message: g++ 12 destroys non-trivial temporaries of a co_await expression twice.
    LineMessage message { LineMessage::Event { std::move(event) } };
    auto [error] = co_await channel_->async_send(boost::system::error_code {}, std::move(message), asio::as_tuple(asio::use_awaitable));
    co_return !error;
}
