/*
 * Starts helper programs and ends them together with this process. A caller queues a job, rings an
 * eventfd and waits on a future, while one detached thread does the forking, since Linux ties the
 * parent-death signal to the thread that forked. The same thread polls a pidfd for each child and
 * reaps those that ended. Callers and thread meet in JobChildState, whose lock keeps a signal from
 * going to a number that was already given back.
 */
#include "platform/child_job.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// Owned jointly by the handles given out and the spawner's list, so it lasts as long as either
// needs it. The pid and pidfd may be used only while `reaped` is false.
struct JobChildState {
    std::mutex lock;
    int pid = 0;
    int pidfd = -1;
    int end_signal = SIGKILL;
    // Set under the lock once the child was waited for; from then on its
    // numbers belong to nobody we know.
    bool reaped = false;
};

namespace {

// Lives on the stack of spawn_job_child and is queued by pointer; that works because the caller
// waits for `done` before it returns.
struct SpawnJob {
    JobSpawn request;
    std::promise<std::expected<JobChild, std::string>> done;
};

// `lock` guards `queue` and `children`. `wake_fd` is set before the thread starts and stays the
// same, so it is read without the lock.
struct Spawner {
    std::mutex lock;
    std::deque<SpawnJob*> queue;
    std::vector<std::shared_ptr<JobChildState>> children;
    int wake_fd = -1;
};

std::string system_error(int code)
{
    return std::strerror(code);
}

// A pidfd turns readable when its process ends, which is what the polls here wait for. On failure
// this gives -1 with errno set.
int open_pidfd(int pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::string environment_value(const std::vector<std::string>& environment, std::string_view name)
{
    auto read = [&](std::string_view entry) -> std::optional<std::string> {
        // The byte after the name must be '=': for PATH, "PATH=/bin" matches and "PATHS=/bin" does
        // not. "PATH=" matches with an empty value.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        return std::nullopt;
    };
    // An empty list means that the child inherits our environment, the same rule by which
    // fork_child builds envp.
    if (environment.empty()) {
        for (char** entry = environ; entry && *entry; ++entry)
            if (auto value = read(*entry))
                return *value;
        return {};
    }
    for (const auto& entry : environment)
        if (auto value = read(entry))
            return *value;
    return {};
}

// Resolved before the fork: the child may only make async-signal-safe calls.
std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& environment)
{
    // A name with a slash is not searched for; if it is wrong, execve reports it.
    if (name.find('/') != std::string::npos)
        return name;
    std::string path = environment_value(environment, "PATH");
    std::size_t start = 0;
    // With `<=` an empty last entry counts too, and stands for the current folder: "/bin:" tries
    // "/bin/x", then at start 5, the path's size, "./x".
    while (start <= path.size()) {
        auto end = path.find(':', start);
        std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

[[noreturn]] void fail_in_child(int report_fd)
{
    // Read before any other call can change it. The parent takes these bytes from the pipe as the
    // reason of the failure.
    int code = errno;
    while (::write(report_fd, &code, sizeof code) < 0 && errno == EINTR) { }
    ::_exit(127);
}

// Runs on the spawner thread. The pipe to the child closes on exec, so the parent can tell the
// outcomes apart: an end without data means the program was started, an int is the errno of the
// step that failed.
std::expected<JobChild, std::string> fork_child(Spawner& spawner, const JobSpawn& request)
{
    if (request.argv.empty())
        return std::unexpected(system_error(EINVAL));
    auto program = find_program(request.argv[0], request.environment);
    if (!program)
        return std::unexpected(system_error(ENOENT));

    // Built before the fork, because allocating in the child could hang on a heap lock that
    // another thread held at that moment. The pointers lead into `request` and `environ`, which
    // outlast the exec.
    std::vector<char*> argv;
    for (const auto& item : request.argv)
        argv.push_back(const_cast<char*>(item.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (request.environment.empty()) {
        for (char** entry = environ; entry && *entry; ++entry)
            envp.push_back(*entry);
    } else {
        for (const auto& entry : request.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    // These descriptors close on exec, but the copies dup2 makes on 0, 1 and 2 do not, so the
    // program keeps just those.
    int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output = request.output_file.empty()
        ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
        : ::open(request.output_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    int report[2] = { -1, -1 };
    if (input < 0 || output < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        // Kept before the closes below can change errno. Descriptors still at -1 were not opened
        // and are skipped.
        int code = errno;
        for (int fd : { input, output, report[0], report[1] })
            if (fd >= 0)
                ::close(fd);
        return std::unexpected(system_error(code));
    }

    const char* folder = request.folder.empty() ? nullptr : request.folder.c_str();
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, request.end_signal);
        // The parent may have gone before the signal was armed.
        if (::getppid() != parent)
            ::_exit(127);
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        // Ignored signals and the blocked mask survive an exec, so both are reset here. SIGKILL
        // and SIGSTOP refuse the change, which does no harm.
        for (int signal = 1; signal < NSIG; ++signal)
            ::sigaction(signal, &plain, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)
            fail_in_child(report[1]);
        if (folder && ::chdir(folder) != 0)
            fail_in_child(report[1]);
        // Nothing of ours reaches the program; the report pipe closes at exec.
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        ::execve(program->c_str(), argv.data(), envp.data());
        // Reached only when execve failed, as it does not return on success.
        fail_in_child(report[1]);
    }
    int fork_error = errno;
    ::close(input);
    ::close(output);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(system_error(fork_error));
    }
    int child_error = 0;
    ssize_t got = 0;
    // Waits for the exec or the child's errno. Our copy of the writing end had to be closed above,
    // or this read would not see the end.
    while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) { }
    ::close(report[0]);
    if (got == sizeof child_error) {
        // The child is already exiting; waiting for it here keeps it from staying a zombie.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return std::unexpected(system_error(child_error));
    }

    auto state = std::make_shared<JobChildState>();
    state->pid = pid;
    state->end_signal = request.end_signal;
    // The child is unreaped, so its id cannot have been reused yet.
    state->pidfd = open_pidfd(pid);
    // Without a pidfd the loop could not watch the child, so it is killed and reaped at once and
    // the start counts as failed.
    if (state->pidfd < 0) {
        int code = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return std::unexpected(system_error(code));
    }
    {
        std::lock_guard guard(spawner.lock);
        spawner.children.push_back(state);
    }
    return JobChild { pid, state };
}

// The wait and the `reaped` flag change under one lock, so kill_job_child sees the child either as
// still unreaped or as gone.
void reap(JobChildState& child)
{
    std::lock_guard guard(child.lock);
    if (child.reaped)
        return;
    siginfo_t info {};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd), &info, WEXITED | WNOHANG) != 0)
        return;
    // With WNOHANG, waitid also succeeds when nothing has ended yet and then leaves si_pid at 0.
    if (info.si_pid == 0)
        return;
    child.reaped = true;
    ::close(child.pidfd);
    child.pidfd = -1;
}

// Forks every child and reaps it when it ends; never returns, so the children's
// parent-death signal only fires when the whole process goes.
void spawner_loop(Spawner& spawner)
{
    for (;;) {
        // A copy, so the lock is free during the poll and the states stay alive through it.
        std::vector<std::shared_ptr<JobChildState>> watched;
        {
            std::lock_guard guard(spawner.lock);
            watched = spawner.children;
        }
        std::vector<pollfd> waits { { spawner.wake_fd, POLLIN, 0 } };
        // Read without the child's lock, since pidfd is changed only by `reap`, on this same
        // thread.
        for (const auto& child : watched)
            waits.push_back({ child->pidfd, POLLIN, 0 });
        if (::poll(waits.data(), waits.size(), -1) < 0)
            continue;
        // Slot 0 is the eventfd, so waits[1] belongs to watched[0].
        for (std::size_t index = 1; index < waits.size(); ++index)
            if (waits[index].revents)
                reap(*watched[index - 1]);
        {
            std::lock_guard guard(spawner.lock);
            // The list's lock is taken before the child's; keep that order wherever both are
            // needed.
            std::erase_if(spawner.children, [](const auto& child) {
                std::lock_guard child_guard(child->lock);
                return child->reaped;
            });
        }
        if (waits[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // One read clears the counter, however many callers rang. It comes before the swap, so
            // a job queued later rings anew and is not missed.
            while (::read(spawner.wake_fd, &count, sizeof count) < 0 && errno == EINTR) { }
            std::deque<SpawnJob*> jobs;
            {
                std::lock_guard guard(spawner.lock);
                // The queue is emptied under the lock but worked off without it: fork_child takes
                // the same lock to add its child and would otherwise block itself.
                jobs.swap(spawner.queue);
            }
            for (SpawnJob* job : jobs)
                job->done.set_value(fork_child(spawner, job->request));
        }
    }
}

// Made once at first use and not deleted, because the detached thread works on it until the
// process ends.
Spawner& spawner()
{
    static Spawner* instance = [] {
        auto* made = new Spawner;
        made->wake_fd = ::eventfd(0, EFD_CLOEXEC);
        std::thread(spawner_loop, std::ref(*made)).detach();
        return made;
    }();
    return *instance;
}

// Gives a copy, so callers can signal children without holding the list's lock.
std::vector<std::shared_ptr<JobChildState>> running_children()
{
    auto& owner = spawner();
    std::lock_guard guard(owner.lock);
    return owner.children;
}

}

// Blocks until the program was started or has failed to start. Calling it on the spawner thread
// would wait forever, as that thread has to answer.
std::expected<JobChild, std::string> spawn_job_child(const JobSpawn& request)
{
    auto& owner = spawner();
    if (owner.wake_fd < 0)
        return std::unexpected(system_error(EMFILE));
    SpawnJob job { request, {} };
    auto outcome = job.done.get_future();
    {
        std::lock_guard guard(owner.lock);
        owner.queue.push_back(&job);
    }
    std::uint64_t one = 1;
    while (::write(owner.wake_fd, &one, sizeof one) < 0 && errno == EINTR) { }
    return outcome.get();
}

bool job_child_running(const JobChild& child)
{
    if (!child.state)
        return false;
    std::lock_guard guard(child.state->lock);
    if (child.state->reaped)
        return false;
    pollfd ended { child.state->pidfd, POLLIN, 0 };
    // With no timeout, poll gives 0 while the child runs. One that ended but is not reaped yet has
    // a readable pidfd and counts as ended.
    return ::poll(&ended, 1, 0) == 0;
}

// Signals the child's whole group, which the child leads since its setpgid, and then the child
// itself, with the signal chosen at the start. It does not wait for the end; the spawner thread
// reaps later.
void kill_job_child(const JobChild& child)
{
    if (!child.state)
        return;
    std::lock_guard guard(child.state->lock);
    if (child.state->reaped)
        return;
    // The unreaped leader keeps its id, and with it the group's, from reuse.
    ::killpg(child.state->pid, child.state->end_signal);
    ::syscall(SYS_pidfd_send_signal, child.state->pidfd, child.state->end_signal, nullptr, 0);
}

void kill_job_children()
{
    // A child that ends while this runs is skipped, as kill_job_child checks `reaped` under the
    // lock.
    for (const auto& state : running_children())
        kill_job_child(JobChild { state->pid, state });
}
