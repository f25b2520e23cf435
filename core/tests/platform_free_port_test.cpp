#include "platform/free_port.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(FreePort, WhichListenersAreStopped)
{
    struct Case {
        const char* name;
        bool stopped;
    };
    const Case cases[] = {
        { "bun", true }, { "node", true }, { "nodejs", true }, { "FernwickCore", true }, { "fernwickcore", true },
        { "FERNWICKCORE", true }, { "Fernwick", true }, { "OldFernwick", true }, { "my-bun-tool", true },
        { "FernwickCore.bak", true }, { "Fernwick.exe", false }, { "Fernwick2", false }, { "Fern", false },
        { "python3", false }, { "chromium", false }, { "sh", false }, { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_stray_listener(1234, 99, c.name), c.stopped) << c.name;
    // The core itself is never stopped, whatever it is called.
    for (auto name : { "FernwickCore", "node", "Fernwick", "core_tests" })
        EXPECT_FALSE(is_stray_listener(99, 99, name)) << name;
}

// A killed core whose main thread has ended ahead of the others still holds its port
// until the last of them has: the wait for it must not stop at the zombie.
TEST(FreePort, AZombieWhoseThreadsStillRunHasNotEnded)
{
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(release[1]);
        static int read_end;
        read_end = release[0];
        pthread_t thread;
        auto wait_for_release = [](void*) -> void* {
            char byte;
            (void)::read(read_end, &byte, 1);
            ::syscall(SYS_exit, 0);
            return nullptr;
        };
        if (pthread_create(&thread, nullptr, wait_for_release, nullptr) != 0)
            ::_exit(2);
        ::syscall(SYS_exit, 0); // the main thread alone
    }
    ::close(release[0]);
    auto is_zombie = [child] {
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    };
    for (int i = 0; i < 1000 && !is_zombie(); ++i)
        ::usleep(10'000);
    ASSERT_TRUE(is_zombie());
    EXPECT_FALSE(process_has_ended(child));
    ::close(release[1]);
    bool ended = false;
    for (int i = 0; i < 1000 && !(ended = process_has_ended(child)); ++i)
        ::usleep(10'000);
    EXPECT_TRUE(ended);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(process_has_ended(child));
}
