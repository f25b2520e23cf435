/*
 * Starts a tool with its output and error streams on two pipes, drains both until they close or
 * the time limit passes, then waits for the exit status within the same limit. Both pipes are read
 * in one poll loop, so a tool that fills one while the other is idle can't stall. Whichever way a
 * started tool's run goes, the child is reaped: here if it has ended, otherwise by a detached
 * thread.
 */
#include "platform/command_output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

int exit_code_of(int status)
{
    // A tool ended by SIGKILL (9) reports 137, as a shell would.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 0;
}

// With 65,000 bytes held and 4,096 arriving, 536 are kept. Past the limit bytes are dropped but
// still read, so the tool never blocks on a full pipe.
void keep(std::string& into, const char* bytes, std::size_t size)
{
    if (into.size() < command_output_limit)
        into.append(bytes, std::min(size, command_output_limit - into.size()));
}

}

CommandOutcome run_command_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    CommandOutcome outcome;
    if (argv.empty()) {
        outcome.start_error = std::strerror(EINVAL);
        return outcome;
    }
    // The -1 marks let the failure path close only what was opened, when the second pipe fails
    // after the first.
    int out_pipe[2] = { -1, -1 };
    int err_pipe[2] = { -1, -1 };
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        outcome.start_error = std::strerror(errno);
        for (int fd : { out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1] })
            if (fd >= 0)
                ::close(fd);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Must come after the dup2 steps, which need the pipe descriptors it closes.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& item : argv)
        args.push_back(const_cast<char*>(item.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The write ends are closed here too, since a read sees the end of a stream only when no
    // writer is left.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (failed != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // posix_spawnp returns its error number instead of setting errno.
        outcome.start_error = std::strerror(failed);
        return outcome;
    }
    outcome.started = true;

    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd streams[2] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
    std::string* targets[2] = { &outcome.output, &outcome.errors };
    int open_streams = 2;
    bool timed_out = false;
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Capping one wait at a minute keeps the cast to int in range; the loop recomputes what is
        // left.
        int ready = ::poll(streams, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int index = 0; index < 2; ++index) {
            // Any event leads to a read, since a hang-up may arrive without POLLIN. Poll skips a
            // negative descriptor, which marks a closed stream.
            if (streams[index].fd < 0 || !streams[index].revents)
                continue;
            char buffer[4096];
            ssize_t got = ::read(streams[index].fd, buffer, sizeof buffer);
            if (got > 0) {
                keep(*targets[index], buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(streams[index].fd);
                streams[index].fd = -1;
                --open_streams;
            }
        }
    }
    for (auto& stream : streams)
        if (stream.fd >= 0)
            ::close(stream.fd);

    // The streams may close a moment before the tool has ended.
    if (!timed_out) {
        // The child is not reaped yet, so its id can't have passed to another process.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (pidfd >= 0) {
            pollfd ended { pidfd, POLLIN, 0 };
            while (left.count() > 0 && ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 60'000))) == 0)
                left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ::close(pidfd);
        }
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) { }
        if (done == pid) {
            outcome.finished = true;
            outcome.exit_code = exit_code_of(status);
            return outcome;
        }
    }
    // The id is captured by value because this thread outlives the call.
    std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) { }
    }).detach();
    return outcome;
}
