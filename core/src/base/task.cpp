#include "base/task.hpp"

#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace {
asio::io_context* runtime_slot = nullptr;
}

void set_core_runtime(asio::io_context& runtime)
{
    runtime_slot = &runtime;
}

asio::io_context& core_runtime()
{
    if (!runtime_slot) {
        std::fputs("core_runtime: the asynchronous runtime was used before it was built\n", stderr);
        std::abort();
    }
    return *runtime_slot;
}

asio::thread_pool& blocking_pool()
{
    static asio::thread_pool* pool = new asio::thread_pool(8); // never torn down: tasks may outlive main
    return *pool;
}

std::string fault_text(std::exception_ptr fault)
{
    try {
        std::rethrow_exception(fault);
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
        return "lỗi không rõ";
    }
}

void log_task_fault(std::exception_ptr fault)
{
    if (fault)
        log_line("warn", "[LỖI] " + fault_text(fault));
}

void spawn_task(asio::awaitable<void> task)
{
    asio::co_spawn(core_runtime(), std::move(task), log_task_fault);
}
