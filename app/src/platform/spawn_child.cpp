/*
 * Starts a program with fork and exec and tells the caller whether the exec worked. The child
 * sends its errno through a close-on-exec pipe when a reported step fails; a successful exec
 * closes the pipe, so the parent reads either an int or the end of the file. Everything the child
 * needs is built before the fork, because only async-signal-safe calls are allowed after it. The
 * child leads its own process group, which end_child_group later kills as a whole.
 */
#include "platform/spawn_child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sends errno back through the report pipe and ends the child.
[[noreturn]] void fail_child(int report)
{
    // Saved first, since the write may change errno. An int is far below the size that pipes write
    // in one piece, so the parent gets it whole.
    int code = errno;
    // Nothing is left to tell a failed report to: the parent then sees a child that
    // started and ended with 127, which is what a shell reports for such a start.
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
}

// Only async-signal-safe calls between fork and exec; any failure goes back
// through `report` as an errno.
[[noreturn]] void become_child(const char* program, char* const* argv, char* const* envp, const char* folder,
                               pid_t parent, bool die_with_parent, int output, int report)
{
    ::setpgid(0, 0);
    // The parent may have ended before prctl took effect, and then no signal would come. A changed
    // parent pid reveals that.
    if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
        ::_exit(127);
    // The signal mask survives exec, so signals blocked in the forking thread would stay blocked
    // in the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets handlers but keeps ignored signals ignored, so each is set back. Calls for
    // signals that cannot be changed fail harmlessly.
    for (int signal = 1; signal < NSIG; ++signal)
        ::signal(signal, SIG_DFL);
    int null = ::open("/dev/null", O_WRONLY);
    int sink = output >= 0 ? output : null;
    // The copies made by dup2 do not carry close-on-exec, so 1 and 2 stay open in the new program
    // even when output came from pipe2.
    if (sink < 0 || ::dup2(sink, 1) < 0 || ::dup2(sink, 2) < 0)
        fail_child(report);
    // Comes before execve, so a relative program path is looked up from this folder.
    if (::chdir(folder) != 0)
        fail_child(report);
    // Every descriptor of ours but the report pipe, which closes itself at exec.
    if (report > 3)
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    ::execve(program, argv, envp);
    // Reached only when execve failed, since on success it does not return.
    fail_child(report);
}

}

std::expected<StartedChild, std::string> spawn_child(const ChildCommand& command)
{
    // argv holds pointers into these strings, so the vector must not change once they are taken.
    // The same goes for env_text and envp.
    std::vector<std::string> argv_text { command.program.string() };
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = command.environment;
    std::vector<char*> envp;
    for (auto& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string folder = command.folder.string();
    std::string program = command.program.string();

    int output[2] = { -1, -1 };
    if (command.capture_output && ::pipe2(output, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    int report[2] = { -1, -1 };
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int code = errno;
        if (output[0] >= 0) {
            ::close(output[0]);
            ::close(output[1]);
        }
        return std::unexpected(std::string(std::strerror(code)));
    }
    // Taken before the fork, so the child can compare it with its current parent.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0)
        become_child(program.c_str(), argv.data(), envp.data(), folder.c_str(), parent, command.die_with_parent, output[1], report[1]);
    // Kept before the closes, which may overwrite errno. The parent must close its writing end of
    // the report pipe, or the read below would never see the end.
    int fork_error = errno;
    ::close(report[1]);
    if (output[1] >= 0)
        ::close(output[1]);
    if (pid < 0) {
        ::close(report[0]);
        if (output[0] >= 0)
            ::close(output[0]);
        return std::unexpected(std::string(std::strerror(fork_error)));
    }
    int code = 0;
    ssize_t got;
    // Blocks until the child has reached exec or given up. The end of the file gives 0 and leaves
    // code unused.
    while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) { }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        int status = 0;
        // A child that reported a failure is collected here, because it is never handed to
        // reap_when_ended.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        if (output[0] >= 0)
            ::close(output[0]);
        return std::unexpected(std::string(std::strerror(code)));
    }
    auto exit = std::make_shared<ChildExit>();
    reap_when_ended(pid, exit);
    // The caller now owns the reading end of the output pipe; it is -1 when no capture was asked
    // for.
    return StartedChild { SpawnedChild { pid, exit }, output[0] };
}

void end_child_group(int pid)
{
    // The negative number addresses the group, whose id is the child's pid since become_child
    // called setpgid. The check keeps out 0, which would mean the caller's own group.
    if (pid > 0)
        ::kill(-pid, SIGKILL);
}
