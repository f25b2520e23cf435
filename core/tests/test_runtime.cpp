// Starts the runtime before any test runs, as the program entry does, and gives the
// test binary its own installation root so that parallel runs never share data/.
#include "base/paths.hpp"
#include "base/task.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

// Kept where the leak checker can see it; nothing reads it.
asio::executor_work_guard<asio::io_context::executor_type>* runtime_work = nullptr;

namespace {

class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        auto pattern = (std::filesystem::temp_directory_path() / "fw-core-tests-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "no temporary installation root";
        root = pattern;
        set_core_root(root);
        // Never destroyed, as in the program: detached workers and line threads outlive main.
        auto* runtime = new asio::io_context;
        runtime_work = new auto(asio::make_work_guard(*runtime));
        set_core_runtime(*runtime);
        for (int i = 0; i < 2; ++i)
            std::thread([] { core_runtime().run(); }).detach();
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

private:
    std::filesystem::path root;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

} // namespace
