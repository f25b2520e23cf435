#include "base/time.hpp"

#include <ctime>

std::int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(const char* format)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[64];
    auto length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}
