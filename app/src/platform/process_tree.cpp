/*
 * Climbs from a process to its ancestors by reading the parent id from each stat file in turn.
 */
#include "platform/process_tree.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

std::optional<int> parse_parent_pid(std::string_view stat)
{
    // The name between the parentheses may hold anything, parentheses included.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 4 > stat.size())
        return std::nullopt;
    // For "42 (a b) S 7 42" this leaves "S 7 42"; dropping the state and its blank puts the parent
    // id, 7, first.
    auto rest = stat.substr(close + 2);
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(blank + 1);
    int parent = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc {} || end == rest.data())
        return std::nullopt;
    return parent;
}

std::optional<int> parent_process(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in)
        return std::nullopt;
    // Read whole rather than by line, as a process name may contain a newline.
    std::stringstream text;
    text << in.rdbuf();
    return parse_parent_pid(text.str());
}

bool descends_from(int pid, int ancestor)
{
    if (pid <= 0 || ancestor <= 0)
        return false;
    // Deeper trees than this are no browser's.
    for (int step = 0; step < 64 && pid > 1; ++step) {
        if (pid == ancestor)
            return true;
        auto parent = parent_process(pid);
        if (!parent)
            return false;
        pid = *parent;
    }
    // The loop stops at process 1 without comparing it, so an ancestor of 1 is matched here.
    return pid == ancestor;
}
