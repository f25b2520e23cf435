/*
 * Stamps an event with its generation and sends it down the channel; a failed send gives false,
 * not an exception.
 */
#include "tiktok/event_sender.hpp"

#include <boost/asio/as_tuple.hpp>

asio::awaitable<bool> LiveEventSender::send(std::uint64_t generation, LiveEvent event) const
{
    if (!channel_)
        co_return false;
    event.generation = generation;
    auto [error] = co_await channel_->async_send(boost::system::error_code {}, std::move(event), asio::as_tuple(asio::use_awaitable));
    co_return !error;
}
