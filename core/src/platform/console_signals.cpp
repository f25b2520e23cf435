/*
 * Registers for both signals at construction, so wait() only has to collect one.
 */
#include "platform/console_signals.hpp"

#include <boost/asio/as_tuple.hpp>

#include <csignal>

ConsoleSignals::ConsoleSignals(const asio::any_io_executor& executor)
    : signals_(executor, SIGINT, SIGTERM)
{
}

asio::awaitable<void> ConsoleSignals::wait()
{
    // as_tuple hands back an error as a value, so a cancelled wait returns instead of throwing.
    co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
}
