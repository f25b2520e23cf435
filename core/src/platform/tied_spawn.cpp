#include "platform/tied_spawn.hpp"

#include "platform/thread.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sends errno back through the report pipe and ends the child.
[[noreturn]] void fail_child(int report)
{
    int code = errno;
    // A report that cannot be written leaves the parent an empty pipe; it then takes
    // the start as done and sees the child end with 127, as a shell reports it.
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
}

// `from` becomes `to`; a descriptor that already is `to` keeps it past the exec.
bool place_descriptor(int from, int to)
{
    if (from == to)
        return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) == to;
}

// Between fork and exec only async-signal-safe calls: the other threads of the core
// may have held any lock at the moment of the fork.
[[noreturn]] void become_child(const TiedSpawn& request, pid_t parent, int report)
{
    ::setpgid(0, 0);
    // The core may have died between the fork and the prctl; the signal would then never come.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(127);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || !place_descriptor(input, 0) || !place_descriptor(request.output, 1)
        || !place_descriptor(request.errors, 2))
        fail_child(report);
    // Sockets and files of the core are not the child's business; the report pipe
    // closes itself at the exec.
    if (report > 3)
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    ::execve(request.program, request.argv, request.envp);
    fail_child(report);
}

std::expected<pid_t, int> fork_child(const TiedSpawn& request)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0)
        become_child(request, parent, report[1]);
    int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(fork_error);
    }
    int code = 0;
    ssize_t got;
    while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) { }
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof code))
        return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return std::unexpected(code);
}

struct SpawnJob {
    const TiedSpawn* request;
    std::promise<std::expected<pid_t, int>> result;
};

// The one thread that forks these children. It is never ended: its end would send
// every child it forked the parent-death signal.
class Spawner {
public:
    std::expected<pid_t, int> spawn(const TiedSpawn& request)
    {
        std::call_once(started_, [this] {
            auto thread = start_named_thread("child-spawner", 256 * 1024, [this] { serve(); });
            start_failed_ = !thread.has_value();
        });
        if (start_failed_)
            return std::unexpected(EAGAIN);
        SpawnJob job { &request, {} };
        auto result = job.result.get_future();
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(&job);
        }
        wake_.notify_one();
        return result.get();
    }

private:
    void serve()
    {
        for (;;) {
            SpawnJob* job = nullptr;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return !jobs_.empty(); });
                job = jobs_.front();
                jobs_.pop_front();
            }
            job->result.set_value(fork_child(*job->request));
        }
    }

    std::once_flag started_;
    bool start_failed_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    // Each job is owned by its caller, who waits for it; so the queue is bounded by
    // the callers waiting at once.
    std::deque<SpawnJob*> jobs_;
};

} // namespace

std::expected<pid_t, int> spawn_tied(const TiedSpawn& request)
{
    // Never destroyed: the thread serves until the process ends.
    static auto* spawner = new Spawner;
    return spawner->spawn(request);
}
