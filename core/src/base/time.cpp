/*
 * Reads the wall clock in milliseconds and formats such times as local text, to the second.
 */
#include "base/time.hpp"

#include <ctime>

std::int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(const char* format)
{
    return local_time_text_at(now_ms(), format);
}

std::string local_time_text_at(std::int64_t ms, const char* format)
{
    // Rounds down before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1, where plain division would
    // give 0.
    auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm local {};
    localtime_r(&seconds, &local);
    char buffer[64];
    // A result too long for the buffer has length 0 and gives an empty text.
    auto length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}
