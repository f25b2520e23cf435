#include "platform/tied_spawn.hpp"

#include "platform/thread.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child shares the core's memory from the clone to its exec, as posix_spawn's does:
// a fork would copy the page tables of the whole core for every child and leave every
// write of the core's threads a page copy until the exec. Until then the child runs on
// a stack of its own, changes no memory of ours but `error` and the errno of the
// spawning thread (which waits meanwhile), and calls the kernel directly: a library's
// wrapper, or a sanitizer's, may keep state of its own.
struct ChildStart {
    const TiedSpawn* request;
    pid_t parent;
    int error = 0; // the errno of the step that failed, written by the child
};

// The kernel's form of sigaction; only the handler is set.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

#define FW_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_undefined, noinline))

// `from` becomes `to`; a descriptor that already is `to` keeps it past the exec.
FW_CHILD_CODE bool place_descriptor(int from, int to)
{
    if (from == to)
        return ::syscall(SYS_fcntl, to, F_SETFD, 0) == 0;
    return ::syscall(SYS_dup3, from, to, 0) == to;
}

[[noreturn]] FW_CHILD_CODE void fail_child(ChildStart& start)
{
    start.error = errno != 0 ? errno : ECHILD;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

FW_CHILD_CODE int become_child(void* argument)
{
    auto& start = *static_cast<ChildStart*>(argument);
    auto const& request = *start.request;
    ::syscall(SYS_setpgid, 0, 0);
    // The core may have died between the clone and the prctl; the signal would then never come.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::syscall(SYS_getppid) != start.parent)
        ::syscall(SYS_exit_group, 127);
    // Every signal is blocked here (the spawning thread blocks them all), so none can run
    // a handler of the core in its memory; they go back to their defaults first.
    KernelSignalAction plain {};
    plain.handler = SIG_DFL;
    for (int signal = 1; signal <= 64; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::syscall(SYS_rt_sigaction, signal, &plain, nullptr, sizeof plain.mask);
    unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    long input = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || !place_descriptor(static_cast<int>(input), 0) || !place_descriptor(request.output, 1)
        || !place_descriptor(request.errors, 2))
        fail_child(start);
    // Sockets and files of the core are not the child's business.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::syscall(SYS_execve, request.program, request.argv, request.envp);
    fail_child(start);
}

#undef FW_CHILD_CODE

// The child's own stack until its exec; one serves every child, since they are started
// one at a time, each holding the spawning thread until its exec.
class ChildStack {
public:
    static constexpr std::size_t size = 64 * 1024;

    bool make()
    {
        void* place = ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (place == MAP_FAILED)
            return false;
        ::mprotect(place, guard, PROT_NONE); // an overrun faults instead of writing over another mapping
        base_ = static_cast<char*>(place);
        return true;
    }
    void* top() const { return base_ + guard + size; }

private:
    static constexpr std::size_t guard = 4096;
    char* base_ = nullptr;
};

std::expected<pid_t, int> start_child(const TiedSpawn& request, const ChildStack& stack)
{
    ChildStart start { &request, ::getpid() };
    // With CLONE_VFORK this returns once the child has exec'd or ended.
    pid_t pid = ::clone(become_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    if (pid < 0)
        return std::unexpected(errno);
    if (start.error == 0)
        return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return std::unexpected(start.error);
}

struct SpawnJob {
    const TiedSpawn* request;
    std::promise<std::expected<pid_t, int>> result;
};

// The one thread that starts these children. It is never ended: its end would send
// every child it started the parent-death signal.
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
        // The children start with every signal blocked, which they undo themselves.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        ChildStack stack;
        bool have_stack = stack.make();
        for (;;) {
            SpawnJob* job = nullptr;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return !jobs_.empty(); });
                job = jobs_.front();
                jobs_.pop_front();
            }
            job->result.set_value(have_stack ? start_child(*job->request, stack) : std::unexpected(ENOMEM));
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
