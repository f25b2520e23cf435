#pragma once
#include "base/task.hpp"

#include <boost/asio/signal_set.hpp>

// Ctrl+C (SIGINT) and the request to end (SIGTERM), caught from the moment this is
// made: one that comes while the lines are still starting waits here instead of
// ending the process by the default action.
class ConsoleSignals {
public:
    explicit ConsoleSignals(const asio::any_io_executor& executor);
    // Completes at the first of those signals, also one that came before the call.
    asio::awaitable<void> wait();

private:
    asio::signal_set signals_;
};
