/*
 * Starts from the struct's defaults and lays environment values over them: an address only when
 * its lookup yields one, a wait by passing the current value to the lookup and storing what comes
 * back.
 */
#include "tiktok/webcast_settings.hpp"

#include "base/settings.hpp"

namespace {

void take_address(const char* name, std::string& target)
{
    if (auto value = address_setting(name))
        target = std::move(*value);
}

void take_millis(const char* name, std::chrono::milliseconds& target)
{
    target = millis_setting(name, target);
}

} // namespace

WebcastSettings webcast_settings_from_environment()
{
    WebcastSettings settings;
    take_address("FW_TIKTOK_SITE", settings.site);
    take_address("FW_TIKTOK_SIGN_SERVER", settings.sign_server);
    take_millis("FW_TIKTOK_HEARTBEAT_MS", settings.heartbeat_interval);
    take_millis("FW_TIKTOK_CONNECT_MS", settings.connect_limit);
    return settings;
}
