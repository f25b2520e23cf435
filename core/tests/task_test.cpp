// The loops and the blocking pool that the core's work runs on, when that work faults
// and when the system will not give them a thread.
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// What the process's address space holds now, in bytes.
rlim_t address_space_held()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:"))
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}

std::size_t default_thread_stack()
{
    pthread_attr_t attributes;
    std::size_t size = 8 << 20;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

// Room for `threads` more thread stacks and a little besides, then the pool is made, a
// piece of work runs on it, and the limit is lifted again. Exits 0 when the pool had
// fewer threads than it wanted and still ran the work, and all of them afterwards.
[[noreturn]] void make_pool_with_room_for(std::size_t threads)
{
    ::alarm(60); // a pool that waits for ever on the threads it did get fails the test
    rlimit before {};
    getrlimit(RLIMIT_AS, &before);
    rlimit held = before;
    held.rlim_cur = address_space_held() + threads * (default_thread_stack() + (64 << 10)) + (4 << 20);
    if (setrlimit(RLIMIT_AS, &held) != 0)
        std::_Exit(3);
    auto started = start_blocking_pool();
    std::promise<int> ran;
    auto answer = ran.get_future();
    asio::post(blocking_pool(), [&ran] { ran.set_value(7); });
    bool worked = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready && answer.get() == 7;
    setrlimit(RLIMIT_AS, &before);
    bool grown = start_blocking_pool() == 8;
    std::fprintf(stderr, "started %zu, worked %d, grown %d\n", started, worked, grown);
    std::_Exit(started > 0 && started < 8 && worked && grown ? 0 : 1);
}

} // namespace

TEST(RuntimeLoop, AHandlerThatThrowsIsLoggedAndTheLoopRunsOn)
{
    asio::io_context context;
    bool after = false;
    asio::post(context, [] { throw std::runtime_error("việc hỏng"); });
    asio::post(context, [&] { after = true; });
    ::testing::internal::CaptureStderr();
    run_logging_faults(context);
    auto warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(after);
    EXPECT_NE(warnings.find("[LỖI] việc hỏng"), std::string::npos) << warnings;
}

TEST(BlockingPoolDeathTest, AThreadTheSystemRefusesLeavesThePoolWithFewerThatStillWork)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer ends a process whose thread it cannot set up";
#else
    // A fresh process, so that the pool is made there under the limit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(make_pool_with_room_for(3), ::testing::ExitedWithCode(0), "started [1-7], worked 1, grown 1");
#endif
}
