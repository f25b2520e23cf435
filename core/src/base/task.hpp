#pragma once
// The process-wide asynchronous runtime: one io_context run by the worker
// threads, plus a pool for blocking work. Any thread may start tasks on it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace asio = boost::asio;

void set_core_runtime(asio::io_context& runtime);
asio::io_context& core_runtime();

// The pool where files, processes, curl and hashing run, off the runtime's workers.
// Made when the core starts; a pool that got no thread then tries again here, and
// throws std::system_error when it still has none, which fails the work that wanted it.
asio::thread_pool& blocking_pool();
// Makes the pool and starts its threads; gives how many it has (fewer when the system
// would not give them all).
std::size_t start_blocking_pool();

// The message of a caught fault, for the "[LỖI] " warning.
std::string fault_text(std::exception_ptr fault);

// The completion of every task nobody waits for: a fault is logged as "[LỖI] " and its text.
void log_task_fault(std::exception_ptr fault);

// Runs `context` on the calling thread until it runs out of work. A fault that leaves a
// handler would end the thread and with it the core; it is logged as a task fault
// instead and the loop goes on.
void run_logging_faults(asio::io_context& context);

// Starts a task on the runtime and forgets it. A fault inside is logged by log_task_fault.
void spawn_task(asio::awaitable<void> task);

// Posts `resume` to `executor` from a thread of the blocking pool. A fault leaving a pool
// thread ends the core, and so does a waiting coroutine's handler dropped there (its
// destructor posts as well); so `resume` only points at what it hands back, each try
// posts a copy of it, a post that finds no memory is tried again for a while, and then
// `resume` runs here, where the coroutine meets the shortage in its own steps.
template<class Executor, class Resume>
void hand_back_from_pool(const Executor& executor, const Resume& resume)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        try {
            asio::post(executor, Resume(resume));
            return;
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    resume();
}

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor.
//
// g++ 12 destroys a non-trivial temporary of a co_await expression twice (a capturing
// lambda, a message built in place). Every such argument is therefore named first and
// moved in, here and at every co_await of the core:
//     auto search = [plan] { return find_line_port(plan); };
//     auto port = co_await run_blocking(std::move(search));
template<class Work>
auto run_blocking(Work work) -> asio::awaitable<std::invoke_result_t<Work&>>
{
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Stored>)>(
        [](auto handler, Work work) {
            // Taken before the handler moves: a pool without a thread fails the awaiting task here.
            auto& pool = blocking_pool();
            using Handler = decltype(handler);
            struct Waiting {
                Handler resume;
                std::exception_ptr fault;
                std::optional<Stored> value;
            };
            auto waiting = std::make_shared<Waiting>(Waiting { std::move(handler), nullptr, std::nullopt });
            asio::post(pool, [waiting, work = std::move(work)]() mutable {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        work();
                        waiting->value = true;
                    } else {
                        waiting->value.emplace(work());
                    }
                } catch (...) {
                    waiting->fault = std::current_exception();
                }
                auto executor = asio::get_associated_executor(waiting->resume);
                hand_back_from_pool(executor, [waiting] {
                    std::move(waiting->resume)(waiting->fault, std::move(waiting->value));
                });
            });
        },
        asio::use_awaitable, std::move(work));
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*outcome);
}
