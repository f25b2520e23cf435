#pragma once
// The desktop program's one asynchronous runtime: an io_context run by worker
// threads, and a pool for blocking work. Every task of the program runs here.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace asio = boost::asio;

// Builds the runtime and its workers once; later calls are refused with a fault.
void start_app_runtime();
asio::io_context& app_runtime();
asio::thread_pool& blocking_pool();
// Stops the workers; only for the end of the process.
void stop_app_runtime();

// The text of a caught fault, for the "[App LỖI] " log line.
std::string fault_description(std::exception_ptr fault, std::string_view place);

// Starts a task on the runtime without waiting for it. A fault inside ends that
// task only and goes to the log with the task's name as its place.
void spawn_task(asio::awaitable<void> task, std::string_view place);
// The same on an executor of the runtime (a strand, say).
void spawn_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view place);

// Runs `work` on the blocking pool and resumes on the awaiting task's executor.
template<class Work>
auto run_blocking(Work work) -> asio::awaitable<std::invoke_result_t<Work&>>
{
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                 void(std::exception_ptr, std::optional<Stored>)>(
        [](auto handler, Work work) {
            asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr fault;
                std::optional<Stored> value;
                try {
                    if constexpr (std::is_void_v<Result>) {
                        work();
                        value = true;
                    } else {
                        value.emplace(work());
                    }
                } catch (...) {
                    fault = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), fault, value = std::move(value)]() mutable {
                    std::move(handler)(fault, std::move(value));
                });
            });
        },
        asio::use_awaitable, std::move(work));
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*outcome);
}

// Blocks the calling thread (never a runtime worker) until `task` has ended on
// the runtime. A fault inside is logged and ends only the task.
void block_on(asio::awaitable<void> task, std::string_view place);
