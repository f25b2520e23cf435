#pragma once
// Shared by the core's unit tests: the process-wide runtime (started once for the
// whole test binary) and a way to run a coroutine to completion from a test.
#include "base/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

template<class T>
T run_sync(asio::awaitable<T> task)
{
    auto future = asio::co_spawn(core_runtime(), std::move(task), asio::use_future);
    return future.get();
}

inline void run_sync(asio::awaitable<void> task)
{
    asio::co_spawn(core_runtime(), std::move(task), asio::use_future).get();
}
