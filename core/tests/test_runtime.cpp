// Starts the runtime before any test runs, as the program entry does.
#include "base/paths.hpp"
#include "base/task.hpp"
#include "platform/self_path.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The tests' installation root is the folder of the test binary, as the program's is its own.
        auto exe = own_executable_path();
        set_core_root(exe && exe->has_parent_path() ? exe->parent_path() : std::filesystem::path("."));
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
