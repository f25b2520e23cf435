/*
 * Finds the preview browsers of this user by walking /proc, and tells which line each belongs to
 * from the profile folder named in its command line. Listing runs the scan off the coroutine's
 * thread, reduces it to distinct lines and stores them with the scan's start time in one
 * mutex-guarded set, which other callers can read without scanning. Killing does its own walk with
 * a stricter test, the full profile path, and checks each process once more just before the
 * signal. Processes that vanish midway are skipped.
 */
#include "preview/preview_browsers.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"

// Must come before the include: pcre2.h uses it to map the plain function names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The result of the latest-started scan that was stored. The mutex guards both other fields, which
// must change together; `scanned_at` is in milliseconds and stays 0 until a scan is stored.
struct PreviewLineSet {
    std::mutex mutex;
    std::vector<std::uint32_t> lines;
    std::int64_t scanned_at = 0;
};

PreviewLineSet& preview_line_set()
{
    static PreviewLineSet value;
    return value;
}

// The number is optional and must be followed by a quote, blank, slash, backslash or the end, so a
// name that merely begins like a profile does not match. A failed compile leaves `code` null, and
// `preview_line_of` then finds nothing.
struct Pattern {
    pcre2_code* code = nullptr;
    Pattern()
    {
        int error = 0;
        PCRE2_SIZE offset = 0;
        static const char text[] = R"((?i)FernwickPreview(?:-(\d+))?(?:["\s/\\]|$))";
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0, &error,
                             &offset, nullptr);
    }
    ~Pattern() { pcre2_code_free(code); }
};

const Pattern& preview_profile_pattern()
{
    // Compiled once and shared by all threads: matching does not change the compiled pattern, and
    // each call brings its own match data.
    static const Pattern pattern;
    return pattern;
}

std::string lower_ascii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Arguments joined with single blanks; nothing when the process is gone.
std::optional<std::string> command_line_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel ends each argument with a zero byte. The trailing ones go first, or they would
    // turn into blanks at the end.
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw;
}

bool owned_by_us(int pid)
{
    struct stat info {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// Empty when the link cannot be read, as for a process that has just ended; an empty name is in no
// browser list, so the process is skipped.
std::string executable_name(int pid)
{
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    std::string name = error ? std::string() : exe.filename().string();
    // A replaced program shows its old name with a mark behind it.
    if (auto mark = name.find(" (deleted)"); mark != std::string::npos)
        name.erase(mark);
    return lower_ascii(name);
}

template<class Visit>
void each_preview_browser(Visit visit)
{
    std::error_code error;
    fs::directory_iterator entries("/proc", error);
    if (error)
        return;
    int self = ::getpid();
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        int pid = std::atoi(name.c_str());
        if (pid == self || !owned_by_us(pid) || !is_preview_browser_name(executable_name(pid)))
            continue;
        auto line = command_line_of(pid);
        if (line)
            visit(pid, *line);
    }
}

void kill_through_pidfd(int pid, std::uint32_t line, const fs::path& profiles)
{
    // Opened before the second look, and the order matters: if the process ends after this, the
    // signal fails instead of reaching a newcomer with the same id. If the id had already changed
    // hands, the check below sees the newcomer's own command line.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return;
    // Read again through the pinned process: the id may have been given to another program meanwhile.
    auto again = command_line_of(pid);
    if (again && owned_by_us(pid) && is_preview_of_line(*again, line, profiles))
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
}

}

bool is_preview_browser_name(std::string_view name)
{
    static const std::set<std::string_view> names { "chromium", "chromium-browser", "google-chrome", "microsoft-edge",
                                                    "chrome", "msedge" };
    return names.count(name) > 0;
}

fs::path preview_profiles_folder()
{
    // Only an absolute path is accepted; a relative one falls through to the home folder, and
    // without a usable home the path starts at the root.
    if (auto state = environment::xdg_folder("XDG_STATE_HOME"); state && state->starts_with('/'))
        return fs::path(*state) / "fernwick";
    auto home = environment::home();
    return fs::path(home && home->starts_with('/') ? *home : std::string("/")) / ".local" / "state" / "fernwick";
}

std::optional<std::uint32_t> preview_line_of(std::string_view command_line)
{
    const auto& pattern = preview_profile_pattern();
    if (!pattern.code)
        return std::nullopt;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern.code, nullptr);
    int found = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(command_line.data()), command_line.size(), 0,
                            0, match, nullptr);
    std::optional<std::uint32_t> line;
    if (found > 0) {
        PCRE2_SIZE* spans = pcre2_get_ovector_pointer(match);
        line = 1;
        if (found > 1 && spans[2] != PCRE2_UNSET) {
            std::string_view digits = command_line.substr(spans[2], spans[3] - spans[2]);
            std::uint64_t value = 0;
            // Ten digits are enough for UINT32_MAX (4294967295), and ten-digit values fit in 64
            // bits, so the range test below is exact. A longer run may wrap `value`, but is
            // already ruled out here.
            bool fits = digits.size() <= 10;
            for (char c : digits)
                value = value * 10 + static_cast<unsigned>(c - '0');
            if (fits && value <= UINT32_MAX)
                line = static_cast<std::uint32_t>(value);
        }
    }
    pcre2_match_data_free(match);
    return line;
}

// Looks for the line's full profile path, ignoring case, where `preview_line_of` is content with
// the folder name anywhere.
bool is_preview_of_line(std::string_view command_line, std::uint32_t line, const fs::path& profiles)
{
    std::string marker = line == 1 ? "fernwickpreview" : "fernwickpreview-" + std::to_string(line);
    std::string prefix = lower_ascii((profiles / marker).string());
    std::string lower = lower_ascii(std::string(command_line));
    auto at = lower.find(prefix);
    if (at == std::string::npos)
        return false;
    std::size_t after = at + prefix.size();
    if (after == lower.size())
        return true;
    char next = lower[after];
    return next == ' ' || next == '"' || next == '/' || next == '\\';
}

// A browser runs as several processes, so one line can appear more than once with different ids.
std::vector<PreviewProcess> scan_preview_processes()
{
    std::vector<PreviewProcess> found;
    each_preview_browser([&](int pid, const std::string& command_line) {
        if (auto line = preview_line_of(command_line))
            found.push_back({ *line, pid });
    });
    return found;
}

void kill_preview_processes(std::uint32_t line)
{
    fs::path profiles = preview_profiles_folder();
    std::vector<int> targets;
    each_preview_browser([&](int pid, const std::string& command_line) {
        if (is_preview_of_line(command_line, line, profiles))
            targets.push_back(pid);
    });
    for (int pid : targets)
        kill_through_pidfd(pid, line, profiles);
}

asio::awaitable<std::vector<std::uint32_t>> list_preview_lines()
{
    // Taken before the scan starts, since it ranks overlapping scans by how old their view can be.
    auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<PreviewProcess> found;
    try {
        found = co_await run_blocking([] { return scan_preview_processes(); });
    } catch (...) {
        // A failed scan counts as no browser at all.
        log_app_error(fault_description(std::current_exception(), "scan_preview_processes"));
        found.clear();
    }
    // The set drops repeated lines and leaves the rest in ascending order.
    std::set<std::uint32_t> distinct;
    for (const auto& process : found)
        distinct.insert(process.line);
    std::vector<std::uint32_t> lines(distinct.begin(), distinct.end());
    {
        // Scans overlap (the line watch, game:open); one begun before the last stored
        // may have seen browsers that are gone since, so it never overwrites it.
        auto& set = preview_line_set();
        std::lock_guard lock(set.mutex);
        // With scans begun at 1000 and 1200, the first is not stored if it finishes last, yet its
        // caller still gets its own result.
        if (started >= set.scanned_at) {
            set.lines = lines;
            set.scanned_at = started;
        }
    }
    co_return lines;
}

// Copies both values under one lock, so the list and its time belong to the same scan. Before any
// scan is stored this is an empty list and 0.
std::pair<std::vector<std::uint32_t>, std::int64_t> stored_preview_lines()
{
    auto& set = preview_line_set();
    std::lock_guard lock(set.mutex);
    return { set.lines, set.scanned_at };
}
