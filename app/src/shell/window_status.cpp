#include "shell/window_status.hpp"

#include "settings/settings.hpp"

nlohmann::ordered_json game_status()
{
    Json status = Json::object();
    status["electron"] = Json::object();
    status["chrome"] = Json::array();
    Json auto_open = settings_get("autoOpen");
    status["autoOpen"] = auto_open.is_null() ? Json::object() : auto_open;
    return status;
}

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

std::string frame_preset_from(const nlohmann::ordered_json& frame)
{
    if (frame.is_string()) {
        const auto& text = frame.get_ref<const std::string&>();
        if (text == "1920x1080" || text == "1280x720")
            return "1920x1080";
        if (text == "1080x1080")
            return "1080x1080";
    }
    return "1080x1920";
}

std::string current_frame_preset()
{
    return frame_preset_from(settings_get("frame"));
}
