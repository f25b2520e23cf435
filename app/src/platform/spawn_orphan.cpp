/*
 * Starts a program through two forks, so the process that runs it is a grandchild whose parent has
 * already ended, and learns over a close-on-exec pipe how the exec went. The caller reaps the
 * middle process first and then reads the pipe: an error number means the worker failed, while end
 * of file counts as success.
 */
#include "platform/spawn_orphan.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Only async-signal-safe calls between fork and exec: the program has threads.
[[noreturn]] void report_and_exit(int pipe_out, int error)
{
    while (::write(pipe_out, &error, sizeof error) < 0 && errno == EINTR) { }
    ::_exit(127);
}

void close_from(int first)
{
    ::close_range(static_cast<unsigned>(first), ~0u, 0);
}

}

std::expected<void, std::string> spawn_orphan(const std::vector<std::string>& argv, const fs::path& folder)
{
    if (argv.empty())
        return std::unexpected(std::string("no program"));
    // Built before the fork, because allocating memory is not async-signal-safe.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::string where = folder.string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    // Signals stay blocked across both forks, so no handler of this program runs in the worker
    // before its dispositions are back to default.
    sigset_t every, previous;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &previous);
    pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        pid_t worker = ::fork();
        // Status 126 tells the caller that the second fork failed; 0 sends it on to the pipe.
        if (worker != 0)
            ::_exit(worker < 0 ? 126 : 0);
        for (int signal = 1; signal < NSIG; ++signal)
            ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        int null_in = ::open("/dev/null", O_RDONLY);
        int null_out = ::open("/dev/null", O_WRONLY);
        if (null_in < 0 || null_out < 0)
            report_and_exit(report[1], errno);
        ::dup2(null_in, 0);
        ::dup2(null_out, 1);
        ::dup2(null_out, 2);
        // The report pipe stays open (close-on-exec) until the exec succeeds.
        int keep = report[1];
        // With the pipe at 3, everything from 4 up can be closed in one call. dup3 sets
        // close-on-exec again, which a plain dup2 would clear, leaving the caller's read waiting
        // on the running program.
        if (keep != 3) {
            ::dup3(keep, 3, O_CLOEXEC);
            keep = 3;
        }
        close_from(4);
        if (!where.empty() && ::chdir(where.c_str()) != 0)
            report_and_exit(keep, errno);
        ::execve(args[0], args.data(), environ);
        report_and_exit(keep, errno);
    }
    // Saved at once, since the calls below may change errno.
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (middle < 0) {
        ::close(report[0]);
        return std::unexpected(std::string(std::strerror(fork_error)));
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    int child_error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) { }
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 126)
        return std::unexpected(std::string("fork failed"));
    if (got == sizeof child_error)
        return std::unexpected(std::string(std::strerror(child_error)));
    return {};
}
