#pragma once
// The two clocks of the core: wall-clock milliseconds for what is stored and shown,
// the steady clock for deadlines.
#include <chrono>
#include <cstdint>
#include <string>

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds since 1970.
std::int64_t now_ms();

// Local time formatted with strftime; used by the log and the page stamp.
std::string local_time_text(const char* format);
// The same for a given time in milliseconds since 1970.
std::string local_time_text_at(std::int64_t ms, const char* format);
