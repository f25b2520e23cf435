/*
 * Launches a program with posix_spawn, cut off from this process's descriptors and signal state,
 * and returns its pid together with a shared exit record. spawn_detached creates that record after
 * a successful start and hands it to reap_when_ended, which waits without blocking the caller and
 * lets record_exit fill it in. The caller and the pending wait own the record jointly, so it lives
 * until both have let go.
 */
#include "platform/spawn_detached.hpp"

#include "base/runtime.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

void record_exit(ChildExit& exit, int status)
{
    if (WIFEXITED(status))
        exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit.code = 128 + WTERMSIG(status);
    // Stored last, so a reader that sees `ended` set also finds the final code; a child ended by
    // signal 9 reads 137.
    exit.ended = true;
}

}

// A pidfd turns readable when the child ends; without one a thread waits instead.
void reap_when_ended(int pid, std::shared_ptr<ChildExit> exit)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        std::thread([pid, exit] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            record_exit(*exit, status);
        }).detach();
        return;
    }
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(app_runtime(), pidfd);
    // The handler owns the descriptor it waits on, which keeps the pidfd open until the wait
    // completes.
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [pid, exit, descriptor](const boost::system::error_code&) {
                               int status = 0;
                               if (::waitpid(pid, &status, 0) == pid)
                                   record_exit(*exit, status);
                               descriptor->close();
                           });
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        // The '=' test makes the whole name count: setting "PATH" drops "PATH=/bin" but keeps
        // "PATHEXT=x".
        for (const auto& [name, value] : set)
            replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
        if (!replaced)
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : set)
        entries.push_back(name + "=" + value);
    return entries;
}

std::expected<SpawnedChild, std::string> spawn_detached(const fs::path& program, const fs::path& folder,
                                                        const std::vector<std::string>& environment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The actions run in the order they were added, before the exec, so a relative program path is
    // looked up from this folder.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t every;
    sigfillset(&every);
    // A blocked or ignored signal stays so across an exec, hence both the mask and the
    // dispositions are reset.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &every);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // These pointers borrow from `program` and `environment`, which must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv { const_cast<char*>(program.c_str()), nullptr };
    std::vector<char*> envp;
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    int failure = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself instead of setting errno.
    if (failure != 0)
        return std::unexpected(std::string(std::strerror(failure)));
    auto exit = std::make_shared<ChildExit>();
    reap_when_ended(pid, exit);
    return SpawnedChild { pid, exit };
}
