// Pure parts of the core supervision: the /proc readers, the reply reading of
// the JSON-RPC client, the watcher's decision and the channel's readers.
#include "base/env_setting.hpp"
#include "core/core_rpc.hpp"
#include "core/core_watch.hpp"
#include "ipc/core_channels.hpp"
#include "platform/processes.hpp"
#include "platform/spawn_detached.hpp"
#include "setup/supervisor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ProcNetTcp, OnlyListenersWithTheirPortInodeAndUser)
{
    const char* table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0BB9 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1 0 100 0 0 10 0\n"
        "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 999 1 0 100 0 0 10 0\n"
        "   2: 0100007F:0BB9 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 5555 1 0 100 0 0 10 0\n"
        "   3: 0100007F:FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 100 0 0 10 0\n"
        "garbage\n";
    // Ports are hexadecimal: 0BB9 is 3001 and 1F90 is 8080. Row 2 shares port 3001 but has state
    // 01, a connection, where 0A marks a listener; row 3 has inode 0, and the last line is no row
    // at all.
    auto sockets = parse_listening_sockets(table);
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_EQ(sockets[0].port, 3001);
    EXPECT_EQ(sockets[0].inode, 41234u);
    EXPECT_EQ(sockets[0].uid, 1000u);
    EXPECT_EQ(sockets[1].port, 8080);
    EXPECT_EQ(sockets[1].uid, 0u);

    const char* six =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:0BBA 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777 1 0 100 0 0 10 0\n";
    auto listening = parse_listening_sockets(six);
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].port, 3002);
    EXPECT_EQ(listening[0].inode, 777u);
}

TEST(ProcStat, StartTicksAfterTheLastParenthesis)
{
    struct Case {
        const char* stat;
        std::optional<std::uint64_t> ticks;
    };
    // The start time is the 22nd field of the stat line. Counting begins after the last
    // parenthesis, because a process name may itself hold spaces and parentheses, as in (a) b (c).
    // A line with no closing parenthesis or too few fields gives no value.
    const Case cases[] = {
        { "123 (FernwickCore) S 1 123 123 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 9 0 4567 1000 10 1", 4567 },
        { "7 (a) b (c) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", 99 },
        { "7 (odd name", std::nullopt },
        { "7 (short) S 1 2 3", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_start_ticks(c.stat), c.ticks) << c.stat;
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1765800000\nprocesses 5\n"), 1765800000u);
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
    EXPECT_EQ(strip_deleted_mark("/opt/fw/FernwickCore (deleted)"), fs::path("/opt/fw/FernwickCore"));
    EXPECT_EQ(strip_deleted_mark("/opt/fw/FernwickCore"), fs::path("/opt/fw/FernwickCore"));
}

TEST(RpcReply, ResultErrorAndOddBodies)
{
    struct Case {
        const char* body;
        RpcResult value;
    };
    // An error of null counts as no error, so the result 5 comes through. An error that is text,
    // or an object without a message, gives a general text; a reply with neither error nor result
    // reads as null, and so does an array.
    const Case cases[] = {
        { R"({"jsonrpc":"2.0","id":1,"error":null,"result":5})", Json(5) },
        { R"({"jsonrpc":"2.0","id":1,"error":"x"})", std::unexpected(std::string("lỗi")) },
        { R"({"error":{"code":-32000}})", std::unexpected(std::string("lỗi")) },
        { R"({"error":{"code":-32600,"message":"thiếu method"}})", std::unexpected(std::string("thiếu method")) },
        { R"({"jsonrpc":"2.0","id":1})", Json(nullptr) },
        { "[1, 2]", Json(nullptr) },
        { "", std::unexpected(std::string("Lõi trả lời lạ")) },
        { "<html>503</html>", std::unexpected(std::string("Lõi trả lời lạ")) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_rpc_reply(c.body), c.value) << c.body;
}

TEST(RpcRequest, NullParamsGoOutAsAnEmptyObject)
{
    EXPECT_EQ(core_rpc_request("lines.list", nullptr).dump(),
              R"({"jsonrpc":"2.0","id":1,"method":"lines.list","params":{}})");
    EXPECT_EQ(core_rpc_request("x", Json::array()).dump(), R"({"jsonrpc":"2.0","id":1,"method":"x","params":[]})");
}

TEST(RpcChannel, TimeLimitDefaultsUnlessAPositiveInteger)
{
    struct Case {
        Json limit;
        std::uint64_t ms;
    };
    // 1500.0 falls back to 8000 although it is a whole number, because it is stored as a
    // floating-point value.
    const Case cases[] = {
        { 0, 8000 }, { 20000, 20000 }, { 1500.0, 8000 }, { "1500", 8000 }, { -5, 8000 }, { nullptr, 8000 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc_time_limit({ 1, "m", nullptr, c.limit }), c.ms) << c.limit.dump();
    EXPECT_EQ(rpc_time_limit({}), 8000u);
}

TEST(CoreFileWatch, NewerByMoreThanFiveSecondsAndOnlyOncePerTime)
{
    // 105 - 100 is exactly five seconds and not enough; 106 - 100 is six.
    EXPECT_FALSE(core_file_is_newer(105, 100, std::nullopt));
    EXPECT_TRUE(core_file_is_newer(106, 100, std::nullopt));
    // A time stamp in the future stays newer than every restarted core.
    EXPECT_FALSE(core_file_is_newer(5000, 200, 5000));
    EXPECT_TRUE(core_file_is_newer(5001, 200, 5000));
}

TEST(StartFlags, WholeCaseSensitiveArguments)
{
    auto flags = read_start_flags({ "/opt/fw/Fernwick", "--updated" });
    EXPECT_TRUE(flags.updated);
    EXPECT_FALSE(flags.update_failed);
    flags = read_start_flags({ "/opt/fw/Fernwick", "--Updated", "--update-failed2", "--update-failed" });
    EXPECT_FALSE(flags.updated);
    EXPECT_TRUE(flags.update_failed);
}

TEST(EnvSetting, PositiveMillisecondsOnly)
{
    EXPECT_EQ(parse_milliseconds("150"), std::chrono::milliseconds(150));
    // A leading space or a fraction is refused instead of being read in part; 86400001 is one
    // millisecond more than a day.
    for (const char* bad : { "", "0", "-1", "1.5", " 5", "86400001" })
        EXPECT_EQ(parse_milliseconds(bad), std::nullopt) << bad;
}

TEST(ChildEnvironment, SetVariablesReplaceInheritedOnes)
{
    ::setenv("PORT", "9999", 1);
    ::setenv("PORTX", "1", 1);
    // PORTX shows that names are compared whole: setting PORT must replace PORT=9999 and leave
    // PORTX=1 alone.
    auto entries = environment_with({ { "PORT", "3001" }, { "NO_BROWSER", "1" } });
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "PORT=3001"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "PORT=9999"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "PORTX=1"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "NO_BROWSER=1"), 1);
    ::unsetenv("PORT");
    ::unsetenv("PORTX");
}


// A process whose main thread has ended while another thread still runs holds its
// ports and files: it has not ended until that thread has.
TEST(ProcessEnd, AZombieMainThreadWithLiveThreadsHasNotEnded)
{
    // Nothing is written to this pipe; closing its last write end makes the blocked read return,
    // and that is the signal to the thread.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    // The child drops its own copy of the write end first, otherwise its read could not see the
    // end of the pipe.
    if (child == 0) {
        ::close(release[1]);
        // Static, because pthread_create takes a plain function pointer and the lambda may
        // therefore capture nothing.
        static int read_end;
        read_end = release[0];
        pthread_t thread;
        // The raw exit system call ends the calling thread alone, where _exit would end the whole
        // process; the same call on the main thread below makes it the zombie the test needs.
        auto wait_for_release = [](void*) -> void* {
            char byte;
            (void)::read(read_end, &byte, 1);
            ::syscall(SYS_exit, 0);
            return nullptr;
        };
        if (pthread_create(&thread, nullptr, wait_for_release, nullptr) != 0)
            ::_exit(2);
        ::syscall(SYS_exit, 0);
    }
    ::close(release[0]);
    // Reads the state letter two characters after the last parenthesis; a missing or short stat
    // file gives a question mark.
    auto state = [child] {
        std::ifstream in(fmt::format("/proc/{}/stat", child));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    };
    for (int i = 0; i < 1000 && state() != 'Z'; ++i)
        ::usleep(10'000);
    ASSERT_EQ(state(), 'Z');
    EXPECT_FALSE(has_ended(child));
    ::close(release[1]);
    bool ended = false;
    // The child is not reaped yet, so it is still a zombie, but now without a live thread;
    // has_ended must tell this apart from the state above.
    for (int i = 0; i < 1000 && !(ended = has_ended(child)); ++i)
        ::usleep(10'000);
    EXPECT_TRUE(ended);
    ::waitpid(child, nullptr, 0);
    // Once waitpid has reaped the child it is gone from /proc, which counts as ended as well.
    EXPECT_TRUE(has_ended(child));
}

}
