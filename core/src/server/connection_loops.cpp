#include "server/connection_loops.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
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
            guards_.push_back(asio::make_work_guard(loop));
            std::thread runner([&loop] { loop.run(); });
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

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::atomic<std::size_t> next_ { 0 };
};

} // namespace

asio::any_io_executor next_connection_executor()
{
    // As many loops as cores; never torn down, since connections may outlive main.
    static auto* loops = new ConnectionLoops(std::max(1u, std::thread::hardware_concurrency()));
    return loops->next();
}
