/*
 * Starts a browser as a child process with its command and reply pipes on descriptors 3 and 4, and
 * follows it to its end. start_browser prepares everything, forks, hands the parent's pipe ends to
 * a DevToolsPipe and leaves the rest to watch_exit, which reaps the child, runs the callback and
 * then sets `ended`. end_browser just sends the kill, so reaping stays in one place. The watcher
 * shares ownership of the BrowserProcess, which therefore lives at least until the exit has been
 * handled.
 */
#include "windows/browser_process.hpp"

#include "base/environment.hpp"
#include "base/runtime.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<std::string> browser_environment(const XDisplayPlace& place)
{
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // The inherited display variables are dropped so that the child sees just the display of
        // `place`, not a second one or a Wayland session.
        if (text.starts_with("DISPLAY=") || text.starts_with("XAUTHORITY=") || text.starts_with("WAYLAND_DISPLAY="))
            continue;
        out.emplace_back(text);
    }
    out.push_back("DISPLAY=" + place.display);
    if (!place.xauthority.empty())
        out.push_back("XAUTHORITY=" + place.xauthority.string());
    return out;
}

// The result points into `texts`, so that vector must stay alive and unchanged until exec. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

void reap(int pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

void watch_exit(std::shared_ptr<BrowserProcess> browser, std::function<void()> on_exit)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, browser->pid, 0));
    // A second descriptor for the same process: the stream descriptor below closes the first,
    // ~BrowserProcess closes this one, and neither closes the other's.
    if (pidfd >= 0)
        browser->pidfd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    // `ended` only once `on_exit` has run: whoever sees the end sees what it settled.
    auto finish = [browser, on_exit = std::move(on_exit)] {
        reap(browser->pid);
        if (on_exit)
            on_exit();
        browser->ended = true;
    };
    // Without a pidfd the wait blocks in waitpid and holds one thread of the blocking pool for as
    // long as the browser runs.
    if (pidfd < 0) {
        asio::post(blocking_pool(), [finish = std::move(finish)] { finish(); });
        return;
    }
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(app_runtime(), pidfd);
    // A pidfd turns readable when its process exits, so the waitpid in `finish` returns without a
    // long block. The handler captures `descriptor` to keep it open during the wait.
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [descriptor, finish = std::move(finish)](boost::system::error_code) { finish(); });
}

}

BrowserProcess::~BrowserProcess()
{
    if (pidfd >= 0)
        ::close(pidfd);
}

fs::path browser_program()
{
    return environment::chromium_program();
}

std::expected<std::shared_ptr<BrowserProcess>, std::string> start_browser(const BrowserLaunch& launch,
                                                                          std::function<void()> on_exit)
{
    // A browser that dies under a write must not end this program with it.
    static std::once_flag quiet_pipes;
    std::call_once(quiet_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0)
        return std::unexpected(std::strerror(errno));
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        // Saved first, since close may overwrite errno.
        int error = errno;
        ::close(commands[0]);
        ::close(commands[1]);
        return std::unexpected(std::strerror(error));
    }
    // The argument and environment lists are built before the fork, because the child may not
    // allocate memory: another thread could have held the allocator's lock at that moment.
    std::vector<std::string> argv_texts { launch.program.string() };
    argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
    auto env_texts = browser_environment(launch.place);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    std::string program = launch.program.string();
    int parent = static_cast<int>(::getpid());

    int pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl took effect, its death signal would never come, so a
        // changed parent id ends the child here.
        if (::getppid() != parent)
            ::_exit(127);
        // Both ends first move to 10 or higher. Were the reply end already at 3, the dup2 of the
        // command end onto 3 would close it. The dup2 copies also lose close-on-exec, so they
        // survive exec.
        int read_end = ::fcntl(commands[0], F_DUPFD, 10);
        int write_end = ::fcntl(replies[1], F_DUPFD, 10);
        if (read_end < 0 || write_end < 0 || ::dup2(read_end, 3) != 3 || ::dup2(write_end, 4) != 4)
            ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 5u, ~0u, 0u);
        // The signal mask survives exec, so signals blocked in the forking thread would stay
        // blocked in the browser.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (program.find('/') == std::string::npos)
            ::execvpe(program.c_str(), argv.data(), envp.data());
        else
            ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int error = errno;
    ::close(commands[0]);
    ::close(replies[1]);
    if (pid < 0) {
        ::close(commands[1]);
        ::close(replies[0]);
        return std::unexpected(std::strerror(error));
    }
    auto browser = std::make_shared<BrowserProcess>();
    browser->pid = pid;
    browser->pipe = std::make_unique<DevToolsPipe>(commands[1], replies[0]);
    watch_exit(browser, std::move(on_exit));
    return browser;
}

void end_browser(BrowserProcess& browser)
{
    // By now the child is reaped and its number may belong to another process or group, so nothing
    // is sent.
    if (browser.ended)
        return;
    // The whole group: the browser's own helpers go with it. The leader, not yet
    // reaped, still holds the group's id; the leader itself through its pidfd.
    ::kill(-browser.pid, SIGKILL);
    if (browser.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, browser.pidfd, SIGKILL, nullptr, 0u);
    else
        ::kill(browser.pid, SIGKILL);
}
