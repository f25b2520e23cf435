/*
 * Checks and sets a line's opening time under one lock; a refused call leaves the old time, so
 * retrying does not lengthen the guard.
 */
#include "windows/opening_marks.hpp"

bool OpeningMarks::mark(std::uint32_t line)
{
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    auto found = marks_.find(line);
    if (found != marks_.end() && now - found->second < guard)
        return false;
    marks_[line] = now;
    return true;
}

void OpeningMarks::clear(std::uint32_t line)
{
    std::lock_guard lock(mutex_);
    marks_.erase(line);
}
