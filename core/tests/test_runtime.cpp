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
        // Never destroyed, as in the program: detached workers and line threads outlive main.
        auto* runtime = new asio::io_context;
        new auto(asio::make_work_guard(*runtime));
        set_core_runtime(*runtime);
        for (int i = 0; i < 2; ++i)
            std::thread([] { core_runtime().run(); }).detach();
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

} // namespace
