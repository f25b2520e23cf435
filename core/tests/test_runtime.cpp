// Starts the runtime before any test runs, as the program entry does.
#include "base/task.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static asio::io_context runtime;
        static auto work = asio::make_work_guard(runtime);
        set_core_runtime(runtime);
        for (int i = 0; i < 2; ++i)
            std::thread([] { core_runtime().run(); }).detach();
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

} // namespace
