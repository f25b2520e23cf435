#include "windows/hidden_display.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"
#include "platform/child_job.hpp"
#include "platform/private_dir.hpp"
#include "windows/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct HiddenDisplay {
    std::mutex mutex;
    std::optional<XDisplayPlace> place;
    JobChild server;
    // Holds the windows' pictures for as long as the display lives (see keep_pictures).
    _XDisplay* keeper = nullptr;
};

HiddenDisplay& state()
{
    static HiddenDisplay value;
    return value;
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv_texts)
{
    std::vector<char*> argv;
    for (auto& text : argv_texts)
        argv.push_back(const_cast<char*>(text.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        return std::unexpected(fmt::format("không chạy được {}", argv_texts[0]));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string cookie_bytes(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string random_cookie()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char byte : bytes)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

bool display_taken(int number)
{
    std::error_code error;
    return fs::exists(fmt::format("/tmp/.X{}-lock", number), error)
        || fs::exists(fmt::format("/tmp/.X11-unix/X{}", number), error);
}

std::expected<XDisplayPlace, std::string> start_server(HiddenDisplay& hidden)
{
    auto base = instance_dir();
    if (!base)
        return std::unexpected(base.error());
    auto folder = ensure_private_dir(*base / "hidden-display");
    if (!folder)
        return std::unexpected(folder.error());
    fs::path authority = *folder / "Xauthority";
    std::string cookie = random_cookie();
    for (int attempt = 0; attempt < 20; ++attempt) {
        unsigned int pick = 0;
        ::getrandom(&pick, sizeof pick, 0);
        int number = 300 + static_cast<int>(pick % 600);
        if (display_taken(number))
            continue;
        std::string name = fmt::format(":{}", number);
        std::error_code error;
        fs::remove(authority, error);
        auto added = run_and_wait({ "xauth", "-q", "-f", authority.string(), "add", name, "MIT-MAGIC-COOKIE-1", cookie });
        if (!added || *added != 0)
            return std::unexpected("không tạo được khoá màn hình ẩn");
        fs::permissions(authority, fs::perms::owner_read | fs::perms::owner_write, error);
        // Large enough to hold a row of frames; windows past its edge still render.
        // It ends with this program, even a killed one, and SIGTERM lets it take its lock files along.
        JobSpawn spawn;
        spawn.argv = { "Xvfb", name, "-auth", authority.string(), "-nolisten", "tcp", "-screen", "0", "1920x1920x24",
                       "-noreset" };
        spawn.end_signal = SIGTERM;
        auto server = spawn_job_child(spawn);
        if (!server)
            return std::unexpected(fmt::format("không chạy được Xvfb: {}", server.error()));
        for (int wait = 0; wait < 100 && job_child_running(*server); ++wait) {
            if (fs::exists(fmt::format("/tmp/.X11-unix/X{}", number), error)) {
                hidden.server = *server;
                return XDisplayPlace { name, authority, cookie_bytes(cookie) };
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill_job_child(*server);
    }
    return std::unexpected("không mở được màn hình ẩn");
}

// Windows here lie past the edge of the screen, so the server keeps nothing of
// what they draw, and a capture that starts later would find an empty picture
// until a still page happens to draw again. Redirected for as long as this
// connection lives, every window keeps its own current picture.
_XDisplay* keep_pictures(const XDisplayPlace& place)
{
    Display* display = open_x_display(place);
    if (!display)
        return nullptr;
    int event_base = 0, error_base = 0;
    if (XCompositeQueryExtension(display, &event_base, &error_base))
        XCompositeRedirectSubwindows(display, DefaultRootWindow(display), CompositeRedirectAutomatic);
    XSync(display, False);
    return display;
}

}

std::expected<XDisplayPlace, std::string> hidden_display()
{
    auto& hidden = state();
    std::lock_guard lock(hidden.mutex);
    if (hidden.place && job_child_running(hidden.server))
        return *hidden.place;
    hidden.place.reset();
    // The connection to a server that has gone is left as it is: closing it would
    // write to it, and Xlib ends the program on a broken connection.
    hidden.keeper = nullptr;
    auto started = start_server(hidden);
    if (!started)
        return started;
    hidden.place = *started;
    hidden.keeper = keep_pictures(*started);
    return *started;
}

XDisplayPlace user_display()
{
    // Read once: the X connections of this program point XAUTHORITY elsewhere for a moment.
    static const XDisplayPlace place = [] {
        return XDisplayPlace { environment::display().value_or(""), environment::x_authority().value_or(""), {} };
    }();
    return place;
}
