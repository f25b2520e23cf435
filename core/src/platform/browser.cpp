/*
 * Starts preview browsers and ends them again, by two separate routes. A browser started here
 * leads its own process group and has a detached thread waiting for it; that thread and the handle
 * share one State, whose lock orders the exit code, the reaping and the kill. Browsers known only
 * by id or profile are recognised in /proc by their profile argument, killed through a process
 * descriptor and handed back as a set that the caller can wait on. The profile folder is thus both
 * the browser's storage and the mark it is found by.
 */
#include "platform/browser.hpp"

#include "base/file_reader.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "platform/process.hpp"
#include "platform/program_search.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

void open_in_browser(const std::string& url)
{
    // A convenience only: the start-up banner already gives every address to open by hand.
    (void)start_detached("xdg-open", { url });
}

fs::path preview_profile_folder(std::uint32_t line_id)
{
    // A relative path in either variable is passed over, since it would move with the working
    // directory.
    fs::path base;
    if (auto state = text_setting("XDG_STATE_HOME"); state && fs::path(*state).is_absolute())
        base = fs::path(*state) / "fernwick";
    else if (auto home = text_setting("HOME"); home && fs::path(*home).is_absolute())
        base = fs::path(*home) / ".local" / "state" / "fernwick";
    else
        base = core_paths().data / "preview"; // belongs to whoever owns the installation
    return base / (line_id == 1 ? std::string("FernwickPreview") : fmt::format("FernwickPreview-{}", line_id));
}

bool prepare_preview_profile(const fs::path& profile)
{
    std::error_code ec;
    fs::create_directories(profile, ec);
    // Folders that already exist keep their mode in create_directories, so it is set again on each
    // call, for the parent too.
    for (auto const& folder : { profile.parent_path(), profile })
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return fs::is_directory(profile, ec);
}

std::optional<fs::path> find_preview_browser()
{
    // A setting that names nothing runnable gives no browser at all; the list below is tried only
    // when the setting is absent.
    if (auto chosen = text_setting("FW_PREVIEW_BROWSER")) {
        fs::path program(*chosen);
        if (program.is_absolute())
            return is_executable_file(program) ? std::optional(program) : std::nullopt;
        return find_on_path(*chosen);
    }
    for (auto name : { "chromium", "chromium-browser", "google-chrome", "microsoft-edge" })
        if (auto found = find_on_path(name))
            return found;
    return std::nullopt;
}

// Owned jointly by the handle and the reaping thread, so it lasts until both are done with it,
// whichever goes first.
struct BrowserProcess::State {
    std::mutex lock;
    pid_t pid = 0;
    std::optional<int> exit_code; // set, under the lock, just before the process is reaped
    std::condition_variable ended;
};

BrowserProcess::BrowserProcess(std::shared_ptr<State> state)
    : state_(std::move(state))
{
}

BrowserProcess::~BrowserProcess() = default;

int BrowserProcess::pid() const
{
    return state_->pid;
}

std::optional<int> BrowserProcess::exit_code() const
{
    std::lock_guard guard(state_->lock);
    return state_->exit_code;
}

std::optional<int> BrowserProcess::wait_for_exit(std::chrono::milliseconds bound) const
{
    std::unique_lock guard(state_->lock);
    // The predicate also covers a browser that ended before this call, whose notification nobody
    // would repeat. When the bound passes first, the exit code is still empty.
    state_->ended.wait_for(guard, bound, [this] { return state_->exit_code.has_value(); });
    return state_->exit_code;
}

void BrowserProcess::end()
{
    // Under the lock the process is not yet reaped, so its id (and group id) are still ours.
    std::lock_guard guard(state_->lock);
    // The minus sign addresses the whole group, whose id equals the browser's pid because
    // start_browser asks for a new group.
    if (!state_->exit_code)
        ::kill(-state_->pid, SIGKILL);
}

namespace {

void reap_when_ended(std::shared_ptr<BrowserProcess::State> state)
{
    siginfo_t info {};
    // WNOWAIT reports the end but leaves the process unreaped, so the long wait needs no lock and
    // the id stays taken. Reaping here at once would free the id before end() could see an exit
    // code.
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
    std::lock_guard guard(state->lock);
    // For a signal, si_status holds its number: a normal exit with 3 gives 3, a SIGKILL gives -9.
    state->exit_code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    int status = 0;
    while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) { }
    state->ended.notify_all();
}

} // namespace

std::expected<std::shared_ptr<BrowserProcess>, std::string> start_browser(const fs::path& program,
    const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv_text { program.string() };
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must not change until posix_spawn has returned.
    for (auto& argument : argv_text)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream : { 0, 1, 2 })
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    // Runs after the three opens above, so the browser starts with streams 0 to 2 and inherits
    // none of this process's other files or sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group numbered like the child itself, which end() relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals pass on to a started program, so the browser gets an empty mask
    // and default handling instead of this process's own.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (failed)
        return std::unexpected(std::string(std::strerror(failed)));
    auto state = std::make_shared<BrowserProcess::State>();
    state->pid = pid;
    std::thread(reap_when_ended, state).detach();
    return std::make_shared<BrowserProcess>(std::move(state));
}

bool is_browser_of_profile(int pid, const fs::path& profile)
{
    if (pid <= 0)
        return false;
    auto folder = fs::path("/proc") / std::to_string(pid);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::getuid())
        return false;
    auto arguments = read_whole_file(folder / "cmdline");
    if (!arguments)
        return false;
    auto wanted = "--user-data-dir=" + profile.string();
    // The arguments lie one after another, each ended by a null byte. Comparing whole arguments
    // keeps a search for FernwickPreview from matching FernwickPreview-2, which a plain substring
    // search would do.
    std::string_view rest = *arguments;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (rest.substr(0, end) == wanted)
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

EndingProcesses::EndingProcesses(EndingProcesses&& other) noexcept
    : descriptors_(std::exchange(other.descriptors_, {}))
{
}

EndingProcesses& EndingProcesses::operator=(EndingProcesses&& other) noexcept
{
    // The descriptors held until now move into `other` and are closed when that object is
    // destroyed.
    std::swap(descriptors_, other.descriptors_);
    return *this;
}

EndingProcesses::~EndingProcesses()
{
    for (int descriptor : descriptors_)
        ::close(descriptor);
}

void EndingProcesses::add(int descriptor)
{
    descriptors_.push_back(descriptor);
}

void EndingProcesses::take(EndingProcesses&& others)
{
    descriptors_.insert(descriptors_.end(), others.descriptors_.begin(), others.descriptors_.end());
    // Ownership has moved; without this both sets would close the same descriptors.
    others.descriptors_.clear();
}

void EndingProcesses::wait(std::chrono::milliseconds bound) const
{
    // A process descriptor becomes readable when its process has ended.
    std::vector<pollfd> waiting;
    for (int descriptor : descriptors_)
        waiting.push_back({ descriptor, POLLIN, 0 });
    // Fixed once, so that interrupted or partial waits do not lengthen the total.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!waiting.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return;
        // An interrupted poll leaves no events, so nothing is removed and the loop polls again
        // with the time left. Otherwise the ended processes drop out and the rest are waited for.
        std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
    }
}

EndingProcesses end_browser_if_of_profile(int pid, const fs::path& profile)
{
    EndingProcesses ending;
    if (pid <= 0 || pid == ::getpid())
        return ending;
    // Held before the check, so the signal goes to the process that was checked.
    int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0)
        return ending;
    ending.add(descriptor);
    // When the check fails, the assigned empty set swaps the descriptor into a temporary that
    // closes it, so the caller does not wait for a process that was never told to end.
    if (is_browser_of_profile(pid, profile))
        ::syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
    else
        ending = EndingProcesses {};
    return ending;
}

EndingProcesses close_browsers_of_profile(const fs::path& profile)
{
    EndingProcesses ending;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        // Process folders have names of digits only. Nine digits at most keep std::stoi in range,
        // as 999999999 is below the int maximum of 2147483647.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
            continue;
        ending.take(end_browser_if_of_profile(std::stoi(name), profile));
    }
    return ending;
}
