#include "base/task.hpp"

#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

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

namespace {

constexpr std::size_t blocking_threads = 8;

// The pool is made without threads of its own and given threads we start: the pool's own
// constructor, when the system refuses one of its threads, waits for ever for the ones it
// did start. Never torn down: tasks may outlive main.
struct BlockingPool {
    asio::thread_pool pool { 0 };
    std::mutex lock;
    std::size_t threads = 0;
};

BlockingPool& pool_state()
{
    static auto* state = new BlockingPool;
    return *state;
}

// Starts the threads the pool still lacks; one the system will not give is left for a
// later try. Gives how many the pool has.
std::size_t add_pool_threads(BlockingPool& state)
{
    std::lock_guard guard(state.lock);
    while (state.threads < blocking_threads) {
        try {
            std::thread worker([&state] { state.pool.attach(); });
            pthread_setname_np(worker.native_handle(), "fw-blocking");
            worker.detach();
        } catch (const std::system_error&) {
            break;
        }
        ++state.threads;
    }
    return state.threads;
}

} // namespace

std::size_t start_blocking_pool()
{
    return add_pool_threads(pool_state());
}

asio::thread_pool& blocking_pool()
{
    auto& state = pool_state();
    bool without_threads = false;
    {
        std::lock_guard guard(state.lock);
        without_threads = state.threads == 0;
    }
    if (without_threads && add_pool_threads(state) == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
            "không tạo được luồng nào cho việc chạy nền");
    return state.pool;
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

void run_logging_faults(asio::io_context& context)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            log_task_fault(std::current_exception());
        }
    }
}

void spawn_task(asio::awaitable<void> task)
{
    asio::co_spawn(core_runtime(), std::move(task), log_task_fault);
}
