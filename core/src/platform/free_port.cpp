/*
 * Frees a TCP port by killing earlier cores that listen on it. The kernel's TCP tables give the
 * inodes of the listening sockets, and the process folders in /proc are then searched for a
 * descriptor that links to one of them. A holder is killed only when its name matches and it is
 * not this process. The caller then blocks until the killed ones are gone or two seconds have
 * passed.
 */
#include "platform/free_port.hpp"

#include "base/text.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Socket inodes of listeners on `port`, from the kernel's TCP tables.
std::set<std::string> listening_inodes(std::uint16_t port)
{
    std::set<std::string> inodes;
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode;
            auto colon = local.rfind(':');
            // State 0A is a listening socket; connections that merely use the port are passed
            // over.
            if (colon == std::string::npos || state != "0A")
                continue;
            // The port stands in hex after the last colon: 0100007F:1F90 gives 1F90, which is
            // 8080.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

std::string process_name(const fs::path& process)
{
    std::error_code ec;
    auto exe = fs::read_symlink(process / "exe", ec);
    if (!ec)
        return exe.filename().string();
    // The exe link of another user's process may be unreadable; the kernel's short name, at most
    // 15 bytes, serves then.
    std::ifstream in(process / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

bool looks_like_old_core(std::string_view process_name)
{
    auto name = to_lower_unicode(process_name);
    // The last name counts only at the end, so "fernwick" matches but "fernwick-helper" does not.
    return name.find("bun") != std::string::npos || name.find("node") != std::string::npos
        || name.find("fernwickcore") != std::string::npos || name.ends_with("fernwick");
}

bool is_stray_listener(long pid, long own_pid, std::string_view process_name)
{
    return pid != own_pid && looks_like_old_core(process_name);
}

void stop_old_core_on_port(std::uint16_t port)
{
    auto inodes = listening_inodes(port);
    if (inodes.empty())
        return;
    std::vector<pid_t> killed;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto pid_text = entry.path().filename().string();
        // Only folders named by digits alone are processes.
        if (pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(pid_text);
        bool holds = false;
        std::error_code fd_error;
        // A descriptor folder that cannot be opened gives an empty loop, so that process is left
        // alone.
        for (auto const& fd : fs::directory_iterator(entry.path() / "fd", fd_error)) {
            std::error_code link_error;
            auto target = fs::read_symlink(fd.path(), link_error).string();
            // The link reads socket:[12345]; dropping 8 characters in front and the closing
            // bracket leaves 12345, the form the tables use.
            if (!link_error && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
                holds = true;
                break;
            }
        }
        if (holds && is_stray_listener(pid, ::getpid(), process_name(entry.path())) && ::kill(pid, SIGKILL) == 0)
            killed.push_back(pid);
    }
    // A killed process may hold the socket a moment longer; wait for it to be gone.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // One deadline covers all of them together, so the wait does not grow with their number.
    for (auto pid : killed)
        while (!process_has_ended(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool process_has_ended(long pid)
{
    auto folder = fs::path("/proc") / std::to_string(pid);
    std::ifstream stat(folder / "stat");
    std::string content;
    if (!std::getline(stat, content))
        return true;
    // The name in parentheses may itself contain ')', so the last one is sought; the state letter
    // stands two characters after it.
    auto close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size() || content[close + 2] != 'Z')
        return false;
    // A main thread that has ended ahead of the others shows as a zombie while they
    // still exit and hold the process's sockets.
    std::error_code error;
    int threads = 0;
    for (fs::directory_iterator it(folder / "task", error), end; !error && it != end; it.increment(error))
        ++threads;
    // Only the zombie main thread is left at 1; 0 means the folder vanished during the count.
    return threads <= 1;
}
