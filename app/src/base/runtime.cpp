/*
 * Keeps the io_context, its worker threads and the blocking pool together in one static slot.
 * start_app_runtime has to come before anything that asks for the context or the pool, since both
 * accessors abort on an empty slot. Tasks enter through co_spawn, and a fault that escapes one
 * reaches its completion handler, which logs it; block_on also wakes its waiting thread from
 * there.
 */
#include "base/runtime.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct Runtime {
    asio::io_context context;
    // Keeps run() from returning while no task is queued; without it the workers could end right
    // after the start.
    asio::executor_work_guard<asio::io_context::executor_type> keep_alive { context.get_executor() };
    asio::thread_pool blocking { 4 };
    std::vector<std::thread> workers;
};

std::unique_ptr<Runtime>& runtime_slot()
{
    static std::unique_ptr<Runtime> slot;
    return slot;
}

unsigned worker_count()
{
    // The same knob the core's runtime reads, so one setting sizes both programs.
    if (auto chosen = environment::worker_threads())
        return *chosen;
    unsigned count = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the number is unknown; one worker is then the least that
    // can run tasks.
    return count == 0 ? 1 : count;
}

}

void start_app_runtime()
{
    auto& slot = runtime_slot();
    if (slot)
        throw std::logic_error("app_runtime built twice");
    slot = std::make_unique<Runtime>();
    for (unsigned i = 0; i < worker_count(); ++i)
        slot->workers.emplace_back([context = &slot->context] { context->run(); });
}

asio::io_context& app_runtime()
{
    auto& slot = runtime_slot();
    if (!slot)
        std::abort();
    return slot->context;
}

asio::thread_pool& blocking_pool()
{
    auto& slot = runtime_slot();
    if (!slot)
        std::abort();
    return slot->blocking;
}

void stop_app_runtime()
{
    auto& slot = runtime_slot();
    if (!slot)
        return;
    // stop() makes run() return without waiting for suspended tasks, which is what lets the joins
    // below end. The slot stays filled afterwards, so a later start_app_runtime still throws.
    slot->keep_alive.reset();
    slot->context.stop();
    for (auto& worker : slot->workers)
        if (worker.joinable())
            worker.join();
    slot->blocking.stop();
    slot->blocking.join();
}

std::string fault_description(std::exception_ptr fault, std::string_view place)
{
    std::string text;
    try {
        if (fault)
            std::rethrow_exception(fault);
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
        text = "lỗi không rõ (không phải std::exception)";
    }
    // A null fault and one with an empty message both come out as the place alone, without a
    // trailing line break.
    if (text.empty())
        return std::string(place);
    return fmt::format("{}\n{}", place, text);
}

void spawn_task(asio::awaitable<void> task, std::string_view place)
{
    spawn_task(app_runtime().get_executor(), std::move(task), place);
}

void spawn_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view place)
{
    // The place is copied into a string because the caller's view may be gone by the time the task
    // ends.
    asio::co_spawn(executor, std::move(task), [place = std::string(place)](std::exception_ptr fault) {
        if (fault)
            log_app_error(fault_description(fault, place));
    });
}

void block_on(asio::awaitable<void> task, std::string_view place)
{
    std::promise<void> finished;
    auto done = finished.get_future();
    asio::co_spawn(app_runtime(), std::move(task),
                   [&finished, place = std::string(place)](std::exception_ptr fault) {
                       if (fault)
                           log_app_error(fault_description(fault, place));
                       // Set after the logging call, so that call has returned by the time
                       // block_on lets its caller go on.
                       finished.set_value();
                   });
    done.wait();
}
