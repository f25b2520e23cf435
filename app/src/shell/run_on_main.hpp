#pragma once
// The one way a task touches GTK or WebKit: the work runs on the main thread's
// event loop and the awaiting task resumes on its own executor with the result.
#include "base/runtime.hpp"

#include <glib.h>

#include <functional>

// Queues `work` on the main loop without waiting for it.
void post_to_main(std::move_only_function<void()> work);

template<class Work>
auto run_on_main(Work work) -> asio::awaitable<std::invoke_result_t<Work&>>
{
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                 void(std::exception_ptr, std::optional<Stored>)>(
        [](auto handler, Work work) {
            post_to_main([handler = std::move(handler), work = std::move(work)]() mutable {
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
