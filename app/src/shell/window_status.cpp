/*
 * Reports an empty set of views; only blockVideo comes from the settings, where anything but a
 * stored true counts as false.
 */
#include "shell/window_status.hpp"

#include "settings/settings.hpp"

nlohmann::ordered_json tiktok_view_status()
{
    Json status = Json::object();
    status["shown"] = Json::object();
    status["active"] = Json::object();
    Json block = settings_get("ttBlockVideo");
    status["blockVideo"] = block.is_boolean() && block.get<bool>();
    return status;
}

std::vector<std::uint32_t> tiktok_view_lines()
{
    return {};
}
