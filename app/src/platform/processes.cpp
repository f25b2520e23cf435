/*
 * Finds this user's processes by executable or by listening port, tells when they started, and
 * kills them and waits for their end. Everything is read from /proc, where a process may vanish
 * between two reads, so a file that can't be read yields an empty answer rather than an error. The
 * text parsers work on plain strings, apart from the functions that read the files.
 */
#include "platform/processes.hpp"

#include <charconv>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

std::optional<std::string> read_small_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // Streamed to the end because files in /proc report a size of zero.
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields are views into the line, so the text behind it must outlive them. Runs of blanks
// count as one separator.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            ++end;
        if (end > at)
            fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

template<class Number>
std::optional<Number> number_of(std::string_view text, int base = 10)
{
    Number value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be a number: "12ab" is refused, which also keeps names such as "self"
    // out of the process list.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<int> all_pids()
{
    std::vector<int> pids;
    std::error_code error;
    // If the folder can't be opened, the iterator equals the end and the loop doesn't run.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        if (auto pid = number_of<int>(entry.path().filename().string()); pid && *pid > 0)
            pids.push_back(*pid);
    }
    return pids;
}

// Real and effective user both ours: a set-uid program of someone else is not ours to kill.
bool owned_by_me(int pid)
{
    auto status = read_small_file(fs::path("/proc") / std::to_string(pid) / "status");
    if (!status)
        return false;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("Uid:"))
            continue;
        auto fields = fields_of(std::string_view(line).substr(4));
        if (fields.size() < 2)
            return false;
        // The line lists the real, effective, saved and file system user ids in that order.
        auto real = number_of<std::uint32_t>(fields[0]);
        auto effective = number_of<std::uint32_t>(fields[1]);
        return real && effective && *real == ::getuid() && *effective == ::getuid();
    }
    return false;
}

// Gives the state letter after the last ")", or 0 when the file can't be read or is cut short;
// has_ended takes 0 as gone.
char process_state(int pid)
{
    auto stat = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat)
        return 0;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size())
        return 0;
    return (*stat)[close + 2];
}

std::optional<std::uint64_t> socket_inode(const fs::path& link)
{
    std::error_code error;
    auto target = fs::read_symlink(link, error).string();
    constexpr std::string_view prefix = "socket:[";
    if (error || !target.starts_with(prefix) || !target.ends_with(']'))
        return std::nullopt;
    // "socket:[12345]" has 14 characters; less the 8 of the prefix and the closing bracket, the 5
    // digits remain.
    return number_of<std::uint64_t>(std::string_view(target).substr(prefix.size(), target.size() - prefix.size() - 1));
}

}

bool has_ended(int pid)
{
    char state = process_state(pid);
    if (state != 'Z')
        return state == 0 || state == 'X';
    // A main thread that has ended ahead of the others shows as a zombie while
    // they still run and hold the process's ports, files and locks.
    std::error_code error;
    int threads = 0;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end; !error && it != end;
         it.increment(error))
        ++threads;
    // One entry is the ended main thread itself; none means the process went away meanwhile.
    return threads <= 1;
}

std::vector<ListeningSocket> parse_listening_sockets(std::string_view table)
{
    std::vector<ListeningSocket> sockets;
    while (!table.empty()) {
        auto end = table.find('\n');
        auto line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        auto fields = fields_of(line);
        // 0A is the kernel's code for the listening state. The heading line fails this test as
        // well.
        if (fields.size() < 10 || fields[3] != "0A")
            continue;
        auto colon = fields[1].rfind(':');
        if (colon == std::string_view::npos)
            continue;
        // The port is in hexadecimal: "0100007F:1F90" gives 8080. Searching for the last colon
        // leaves the address part out.
        auto port = number_of<std::uint16_t>(fields[1].substr(colon + 1), 16);
        auto uid = number_of<std::uint32_t>(fields[7]);
        auto inode = number_of<std::uint64_t>(fields[9]);
        if (port && uid && inode && *inode != 0)
            sockets.push_back({ *port, *inode, *uid });
    }
    return sockets;
}

std::optional<std::uint64_t> parse_start_ticks(std::string_view stat)
{
    // The name in parentheses may hold spaces and parentheses itself; the fields
    // after the last ")" start with the state (field 3), and the start time is field 22.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    // Index 0 is field 3 here, so field 22 is index 19 and at least 20 fields are needed.
    auto fields = fields_of(stat.substr(close + 1));
    if (fields.size() < 20)
        return std::nullopt;
    return number_of<std::uint64_t>(fields[19]);
}

std::optional<std::uint64_t> parse_boot_time(std::string_view stat)
{
    while (!stat.empty()) {
        auto end = stat.find('\n');
        auto line = stat.substr(0, end);
        stat = end == std::string_view::npos ? std::string_view() : stat.substr(end + 1);
        auto fields = fields_of(line);
        if (fields.size() == 2 && fields[0] == "btime")
            return number_of<std::uint64_t>(fields[1]);
    }
    return std::nullopt;
}

// Linux adds this mark to the link once the file is unlinked or replaced, as an update does.
// Without stripping it, a process started from the old file would not match its path.
fs::path strip_deleted_mark(const fs::path& exe)
{
    constexpr std::string_view mark = " (deleted)";
    auto text = exe.string();
    if (text.ends_with(mark))
        text.resize(text.size() - mark.size());
    return text;
}

std::optional<fs::path> process_executable(int pid)
{
    std::error_code error;
    // The link of another user's process is normally unreadable, so such processes drop out here.
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
    if (error || exe.empty())
        return std::nullopt;
    return strip_deleted_mark(exe);
}

std::vector<int> own_processes_running(const fs::path& exe)
{
    std::vector<int> found;
    int self = ::getpid();
    for (int pid : all_pids()) {
        if (pid == self)
            continue;
        auto running = process_executable(pid);
        // The path is compared as text, so it must be spelled as the kernel reports it, with links
        // resolved. The cheap comparison comes first and spares most processes the further reads.
        if (!running || *running != exe || !owned_by_me(pid) || has_ended(pid))
            continue;
        found.push_back(pid);
    }
    return found;
}

std::optional<std::uint64_t> process_start_time(int pid)
{
    // Read once and kept for the life of the process, a failed read included.
    static const auto boot = [] -> std::optional<std::uint64_t> {
        auto stat = read_small_file("/proc/stat");
        return stat ? parse_boot_time(*stat) : std::nullopt;
    }();
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    auto stat = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!boot || !stat || ticks_per_second <= 0)
        return std::nullopt;
    auto ticks = parse_start_ticks(*stat);
    if (!ticks)
        return std::nullopt;
    // Ticks count from boot, so the result is in whole seconds since the epoch: boot at
    // 1,700,000,000 plus 12,345 ticks at 100 a second gives 1,700,000,123.
    return *boot + *ticks / static_cast<std::uint64_t>(ticks_per_second);
}

// Works in two passes, since the tables name a socket's inode but not its process: first collect
// the inodes of our listeners in the range, both ends included, then look for processes with a
// descriptor on one of them. A socket shared across a fork yields several holders.
std::vector<int> own_listeners_on(std::uint16_t first, std::uint16_t last)
{
    std::set<std::uint64_t> inodes;
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        auto text = read_small_file(table);
        if (!text)
            continue;
        for (const auto& socket : parse_listening_sockets(*text))
            if (socket.port >= first && socket.port <= last && socket.uid == ::getuid())
                inodes.insert(socket.inode);
    }
    std::vector<int> holders;
    if (inodes.empty())
        return holders;
    for (int pid : all_pids()) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
            auto inode = socket_inode(entry.path());
            // Ownership is tested last because it reads another file.
            if (inode && inodes.contains(*inode) && owned_by_me(pid)) {
                holders.push_back(pid);
                // One match is enough; going on could list the same process twice.
                break;
            }
        }
    }
    return holders;
}

// Ids must be positive, as kill treats zero and negative values as process groups. All are
// signalled before any wait, so they end side by side.
void kill_and_wait(const std::vector<int>& pids, std::chrono::milliseconds patience)
{
    for (int pid : pids)
        ::kill(pid, SIGKILL);
    // One deadline covers the whole list. The function returns when it passes, even if some still
    // run, so a caller that needs certainty must ask has_ended.
    auto until = std::chrono::steady_clock::now() + patience;
    for (int pid : pids) {
        while (!has_ended(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
