#pragma once
// When a line's browser began opening, so a second opening within the guard time is
// refused: two browsers on one profile would fight over its lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

class OpeningMarks {
public:
    // False when an opening of the line began less than the guard time ago; marks it otherwise.
    bool mark(std::uint32_t line);
    void clear(std::uint32_t line);

private:
    static constexpr std::chrono::seconds guard { 10 };
    std::mutex mutex_;
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> marks_;
};
