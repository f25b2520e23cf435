#include "platform/free_port.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <csignal>
#include <spawn.h>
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
// until the last of them has: the wait for it must not stop at the zombie. The process
// is a Python one, since a thread started in a forked child of a sanitized test never runs.
TEST(FreePort, AZombieWhoseThreadsStillRunHasNotEnded)
{
    // A thread waits for its input to close; the main thread ends alone before it.
    const char* script = "import ctypes, sys, threading\n"
                         "libc = ctypes.CDLL(None)\n"
                         "threading.Thread(target=lambda: (sys.stdin.read(), libc.syscall(60, 0))).start()\n"
                         "libc.syscall(60, 0)\n";
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    const char* argv[] = { "python3", "-c", script, nullptr };
    pid_t child = 0;
    int spawned = ::posix_spawnp(&child, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);
    auto is_zombie = [child] {
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    };
    for (int i = 0; i < 3000 && !is_zombie(); ++i)
        ::usleep(10'000);
    EXPECT_TRUE(is_zombie());
    EXPECT_FALSE(process_has_ended(child));
    ::close(input[1]);
    bool ended = false;
    for (int i = 0; i < 3000 && !(ended = process_has_ended(child)); ++i)
        ::usleep(10'000);
    EXPECT_TRUE(ended);
    if (!ended)
        ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(process_has_ended(child));
}
