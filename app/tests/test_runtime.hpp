#pragma once
// The program's runtime for the tests that need one: built once a process, on first use,
// and its workers joined before the process ends. And an installation root of a test's own.
#include "base/paths.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline void ensure_runtime()
{
    struct RuntimeForTests {
        RuntimeForTests() { start_app_runtime(); }
        ~RuntimeForTests() { stop_app_runtime(); }
    };
    static RuntimeForTests runtime;
}

// A fresh, empty installation root with its data folder, the program's root while it lives
// and removed after, the root before it back in force: a test that reads or writes the
// program's files finds only its own, whatever ran before it in the process.
class TestAppRoot {
public:
    TestAppRoot()
        : before_(resolve_app_root())
    {
        auto pattern = (std::filesystem::temp_directory_path() / "fw-app-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "no temporary installation root";
        path_ = pattern;
        std::filesystem::create_directories(path_ / "data");
        set_app_root(path_);
    }
    ~TestAppRoot()
    {
        set_app_root(before_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestAppRoot(const TestAppRoot&) = delete;
    TestAppRoot& operator=(const TestAppRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path data() const { return path_ / "data"; }

private:
    std::filesystem::path before_;
    std::filesystem::path path_;
};
