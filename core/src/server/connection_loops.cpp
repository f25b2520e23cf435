#include "server/connection_loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

class ConnectionLoops {
public:
    explicit ConnectionLoops(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            // A hint of one: the loop's own thread is the only one that runs it, so it takes no locks it need not.
            auto& loop = *loops_.emplace_back(std::make_unique<asio::io_context>(1));
            // A loop opens the descriptors of its reactor with its first timer or socket. Had
            // that waited for its first connection, a process short of descriptors would
            // throw out of the accept, which ends the line's server, instead of failing it.
            asio::steady_timer opens_reactor(loop);
            guards_.push_back(asio::make_work_guard(loop));
            std::thread runner([&loop] { run_logging_faults(loop); });
            auto name = "fw-conn-" + std::to_string(i + 1);
            pthread_setname_np(runner.native_handle(), name.c_str());
            runner.detach();
        }
    }

    asio::any_io_executor next()
    {
        auto turn = next_.fetch_add(1, std::memory_order_relaxed);
        return loops_[turn % loops_.size()]->get_executor();
    }

    asio::any_io_executor room_loop(std::uint32_t line_id)
    {
        return loops_[(line_id + loops_.size() / 2) % loops_.size()]->get_executor();
    }

    // The loop for a new session of `line_id`: the first from the line's own start with
    // room in its share, else the one holding fewest of the line's sessions.
    std::pair<std::size_t, asio::any_io_executor> take_page_place(std::uint32_t line_id)
    {
        std::lock_guard guard(pages_lock_);
        auto& counts = pages_[line_id];
        counts.resize(loops_.size());
        auto chosen = std::min_element(counts.begin(), counts.end()) - counts.begin();
        for (std::size_t step = 0; step < counts.size(); ++step) {
            auto at = (line_id + step) % counts.size();
            if (counts[at] < pages_per_loop) {
                chosen = static_cast<std::ptrdiff_t>(at);
                break;
            }
        }
        ++counts[static_cast<std::size_t>(chosen)];
        return { static_cast<std::size_t>(chosen), loops_[static_cast<std::size_t>(chosen)]->get_executor() };
    }

    void give_back_page_place(std::uint32_t line_id, std::size_t loop)
    {
        std::lock_guard guard(pages_lock_);
        auto found = pages_.find(line_id);
        if (found == pages_.end())
            return;
        --found->second[loop];
        if (std::ranges::all_of(found->second, [](std::size_t count) { return count == 0; }))
            pages_.erase(found);
    }

private:
    // Enough pages for a loop to write many broadcasts' worth in one wake, few enough
    // that a line with hundreds of pages still has its sends spread over the cores.
    static constexpr std::size_t pages_per_loop = 32;

    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::atomic<std::size_t> next_ { 0 };
    std::mutex pages_lock_;
    std::map<std::uint32_t, std::vector<std::size_t>> pages_; // sessions of each line on each loop
};

ConnectionLoops& connection_loops()
{
    // As many loops as cores; never torn down, since connections may outlive main.
    static auto* loops = new ConnectionLoops(std::max(1u, std::thread::hardware_concurrency()));
    return *loops;
}

} // namespace

void start_connection_loops()
{
    (void)connection_loops();
}

asio::any_io_executor next_connection_executor()
{
    return connection_loops().next();
}

asio::any_io_executor room_loop_executor(std::uint32_t line_id)
{
    return connection_loops().room_loop(line_id);
}

PageLoopPlace::PageLoopPlace(std::uint32_t line_id, std::size_t loop, asio::any_io_executor executor)
    : line_id_(line_id)
    , loop_(loop)
    , executor_(std::move(executor))
{
}

PageLoopPlace::~PageLoopPlace()
{
    connection_loops().give_back_page_place(line_id_, loop_);
}

std::unique_ptr<PageLoopPlace> take_page_loop(std::uint32_t line_id)
{
    auto [loop, executor] = connection_loops().take_page_place(line_id);
    return std::make_unique<PageLoopPlace>(line_id, loop, std::move(executor));
}
