#include "tiktok/webcast_settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {

void take_text(const char* name, std::string& target)
{
    const char* raw = std::getenv(name);
    if (!raw || !*raw)
        return;
    std::string value(raw);
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    if (!value.empty())
        target = std::move(value);
}

void take_millis(const char* name, std::chrono::milliseconds& target)
{
    const char* raw = std::getenv(name);
    if (!raw)
        return;
    std::string_view text(raw);
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc {} && end == text.data() + text.size() && value > 0 && value <= 3'600'000)
        target = std::chrono::milliseconds(value);
}

} // namespace

WebcastSettings webcast_settings_from_environment()
{
    WebcastSettings settings;
    take_text("FW_TIKTOK_SITE", settings.site);
    take_text("FW_TIKTOK_SIGN_SERVER", settings.sign_server);
    take_millis("FW_TIKTOK_HEARTBEAT_MS", settings.heartbeat_interval);
    take_millis("FW_TIKTOK_CONNECT_MS", settings.connect_limit);
    return settings;
}
