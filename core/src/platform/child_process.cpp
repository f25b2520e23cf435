/*
 * Runs a program with its output and errors on pipes that coroutines read, and kills its process
 * group if the handle goes before the child was reaped. start() prepares arguments and
 * environment, spawns the child and registers its State for the kill at the end of the core.
 * Either wait() or the destructor reaps the child; whichever does sets `reaped` under the State's
 * lock, and the kills look at it there, so no signal goes to an id that was freed. Both pipes need
 * reading while the child runs, since a full pipe would block it.
 */
#include "platform/child_process.hpp"

#include "platform/tied_spawn.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace asio = boost::asio;

struct ChildProcess::State {
    explicit State(asio::any_io_executor executor)
        : timer(executor)
    {
    }
    ~State()
    {
        // Waits for end_child_processes to finish its walk, which uses plain pointers to the
        // states.
        std::lock_guard guard(live_lock());
        live().erase(this);
    }
    std::mutex lock;
    pid_t pid = 0;
    bool reaped = false; // once true, the pid may belong to someone else
    asio::steady_timer timer;

    // The children not yet reaped, for the end of the core, which leaves no
    // destructor to run. Held only as long as their states live. Never destroyed:
    // a state may end on another thread while the process runs its exit.
    static std::mutex& live_lock()
    {
        static auto* lock = new std::mutex;
        return *lock;
    }
    static std::set<State*>& live()
    {
        static auto* states = new std::set<State*>;
        return *states;
    }
    void remember()
    {
        std::lock_guard guard(live_lock());
        live().insert(this);
    }

    // True also when the child was already reaped or the group no longer exists (ESRCH): there was
    // nothing left to signal.
    bool kill_group()
    {
        std::lock_guard guard(lock);
        if (reaped)
            return true;
        return ::kill(-pid, SIGKILL) == 0 || errno == ESRCH;
    }
};

namespace {

std::string system_error_text(int code)
{
    return std::strerror(code);
}

// Inherited variables keep their order and an override changes its value in place; new names go at
// the end. PATH and LANG with the overrides LANG=C and LC_ALL=C give PATH, LANG=C, LC_ALL=C. Of a
// name inherited twice the first value counts, and entries without "=" are dropped.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides)
{
    std::map<std::string, std::string> values;
    std::vector<std::string> order;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        auto name = text.substr(0, equals);
        if (values.emplace(name, text.substr(equals + 1)).second)
            order.push_back(name);
    }
    for (auto const& [name, value] : overrides) {
        if (!values.contains(name))
            order.push_back(name);
        values[name] = value;
    }
    std::vector<std::string> out;
    for (auto const& name : order)
        out.push_back(name + "=" + values[name]);
    return out;
}

// Owns one descriptor and closes it on each early return, until release() hands it on.
struct Fd {
    int value = -1;
    ~Fd()
    {
        if (value >= 0)
            ::close(value);
    }
    int release()
    {
        int out = value;
        value = -1;
        return out;
    }
};

} // namespace

ChildProcess::ChildProcess(asio::any_io_executor executor, std::shared_ptr<State> state, int output, int errors)
    : state_(std::move(state))
    , output_(executor, output)
    , errors_(executor, errors)
{
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(asio::any_io_executor executor,
    const ChildLaunch& launch)
{
    // Refused before any pipe is made, so the program never depends on the working directory.
    if (!launch.program.is_absolute())
        return std::unexpected(system_error_text(ENOENT));
    int output_pipe[2];
    int error_pipe[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; one that held a
    // writing end would keep the reader from seeing the end of the output.
    if (::pipe2(output_pipe, O_CLOEXEC) != 0)
        return std::unexpected(system_error_text(errno));
    Fd output_read { output_pipe[0] }, output_write { output_pipe[1] };
    if (::pipe2(error_pipe, O_CLOEXEC) != 0)
        return std::unexpected(system_error_text(errno));
    Fd error_read { error_pipe[0] }, error_write { error_pipe[1] };

    std::vector<std::string> argument_text { launch.program.string() };
    argument_text.insert(argument_text.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    // argv and envp only point into these strings, so both lists of text must stay unchanged until
    // spawn_tied returns.
    for (auto& argument : argument_text)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto environment_text = merged_environment(launch.environment);
    std::vector<char*> envp;
    for (auto& entry : environment_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    auto spawned = spawn_tied({ .program = launch.program.c_str(), .argv = argv.data(), .envp = envp.data(),
        .output = output_write.value, .errors = error_write.value });
    if (!spawned)
        return std::unexpected(system_error_text(spawned.error()));
    pid_t pid = *spawned;

    auto state = std::make_shared<State>(executor);
    state->pid = pid;
    state->remember();
    // The child holds the writing ends now; ours must go so that reading ends with it.
    ::close(output_write.release());
    ::close(error_write.release());
    return std::unique_ptr<ChildProcess>(new ChildProcess(executor, std::move(state), output_read.release(), error_read.release()));
}

ChildProcess::~ChildProcess()
{
    state_->timer.cancel();
    {
        std::lock_guard guard(state_->lock);
        if (state_->reaped)
            return;
        // Set before the lock is let go, so a later kill_group leaves the id alone while the
        // thread below reaps it. That thread gets a copy of the pid, as the State may be gone by
        // then.
        state_->reaped = true;
        ::kill(-state_->pid, SIGKILL);
    }
    // Killed; reaping takes a moment at most and must not hold up the runtime.
    std::thread([pid = state_->pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }).detach();
}

void end_child_processes()
{
    // The order is this lock first, then a state's own inside kill_group. Taking them the other
    // way round elsewhere could deadlock.
    std::lock_guard guard(ChildProcess::State::live_lock());
    for (auto* state : ChildProcess::State::live())
        state->kill_group();
}

void ChildProcess::limit_time(std::chrono::milliseconds limit)
{
    // Setting a new expiry cancels a wait already pending, so the last limit given is the one that
    // counts.
    state_->timer.expires_after(limit);
    // The handler holds only a weak pointer, so a pending limit does not keep the State alive. A
    // cancelled timer arrives with an error and kills nothing.
    state_->timer.async_wait([state = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
        if (ec)
            return;
        if (auto alive = state.lock())
            alive->kill_group();
    });
}

bool ChildProcess::terminate()
{
    return state_->kill_group();
}

bool ChildProcess::exited() const
{
    std::lock_guard guard(state_->lock);
    return state_->reaped;
}

asio::awaitable<std::expected<int, std::string>> ChildProcess::wait()
{
    pid_t pid = 0;
    {
        std::lock_guard guard(state_->lock);
        if (state_->reaped)
            co_return std::unexpected(system_error_text(ECHILD));
        pid = state_->pid;
    }
    // The descriptor becomes readable when the child ends, so the coroutine is suspended meanwhile
    // and no thread blocks in waitpid.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        co_return std::unexpected(system_error_text(errno));
    // Takes over pidfd and closes it on every way out.
    asio::posix::stream_descriptor watcher(co_await asio::this_coro::executor, pidfd);
    boost::system::error_code ec;
    co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return std::unexpected(ec.message());
    int status = 0;
    pid_t done = 0;
    {
        // The child has ended, so waitpid returns promptly. Reaping and setting `reaped` happen
        // under one lock; otherwise a kill between the two could hit a new process with the same
        // id.
        std::lock_guard guard(state_->lock);
        while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) { }
        if (done == pid)
            state_->reaped = true;
    }
    if (done != pid)
        co_return std::unexpected(system_error_text(errno));
    state_->timer.cancel();
    // An exit with 2 gives 2; a child killed at its time limit gives -9, so callers tell signals
    // by the sign.
    if (WIFEXITED(status))
        co_return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        co_return -WTERMSIG(status);
    co_return -1;
}

asio::awaitable<std::expected<std::string, std::string>> read_pipe_capped(asio::readable_pipe& pipe, std::size_t limit)
{
    std::string out;
    char buffer[8192];
    for (;;) {
        boost::system::error_code ec;
        auto count = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        out.append(buffer, count);
        // Checked before the end of the pipe, so an excess in the last read is refused too.
        // Exactly `limit` bytes still pass, and memory use stays within one buffer of the limit.
        if (out.size() > limit)
            co_return std::unexpected(std::string(std::strerror(EFBIG)));
        if (ec == asio::error::eof)
            co_return out;
        if (ec)
            co_return std::unexpected(ec.message());
    }
}

asio::awaitable<std::expected<std::string, std::string>> read_pipe_tail(asio::readable_pipe& pipe, std::size_t limit)
{
    std::string out;
    bool cut = false;
    char buffer[8192];
    for (;;) {
        boost::system::error_code ec;
        auto count = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        out.append(buffer, count);
        // Cutting only past twice the limit keeps the moves few: with a limit of 4096 the text
        // grows beyond 8192 bytes before it shrinks to its last 4096.
        if (out.size() > 2 * limit) {
            out.erase(0, out.size() - limit);
            cut = true;
        }
        if (ec == asio::error::eof)
            break;
        if (ec)
            co_return std::unexpected(ec.message());
    }
    // The loop can leave up to twice the limit, so the result gets its final size here.
    if (out.size() > limit) {
        out.erase(0, out.size() - limit);
        cut = true;
    }
    // A cut can fall inside a UTF-8 character. Bytes of the form 10xxxxxx at the front are its
    // remains and go: of E2 82 AC cut after the first byte, 82 and AC are both removed. Text that
    // was never cut stays as it came.
    if (cut)
        while (!out.empty() && (static_cast<unsigned char>(out.front()) & 0xC0) == 0x80)
            out.erase(0, 1);
    co_return out;
}
