/*
 * Reads and discards what the client still sends until the stream ends or fails, about 64 MiB have
 * come, or two seconds have passed.
 */
#include "server/linger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>

asio::awaitable<void> linger_and_drain(asio::ip::tcp::socket& socket)
{
    using namespace asio::experimental::awaitable_operators;
    auto drain = [&socket]() -> asio::awaitable<void> {
        std::array<char, 16 * 1024> sink;
        for (std::size_t drained = 0; drained < 64u * 1024 * 1024;) {
            auto [error, count] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            drained += count;
        }
    };
    asio::steady_timer linger(socket.get_executor(), std::chrono::seconds(2));
    // The first to finish cancels the other; as_tuple makes that cancellation an error code
    // instead of an exception.
    co_await (drain() || linger.async_wait(asio::as_tuple(asio::use_awaitable)));
}
