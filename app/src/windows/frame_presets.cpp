/*
 * Turns stored settings into frame presets and pixel sizes, keeps per-line flags in the settings,
 * and computes where a line's window goes. Reading is lenient: an unusable stored value gives a
 * default instead of an error. Flags are stored as tables from the decimal line number to a
 * boolean.
 */
#include "windows/frame_presets.hpp"

#include "settings/settings.hpp"

#include <cmath>

std::string frame_preset_of(const Json& stored)
{
    if (stored.is_string()) {
        const auto& text = stored.get_ref<const std::string&>();
        if (text == "1920x1080" || text == "1280x720")
            return "1920x1080";
        if (text == "1080x1080")
            return "1080x1080";
    }
    // Also the answer for a missing setting, a non-string or an unknown size.
    return "1080x1920";
}

std::string current_frame_preset()
{
    return frame_preset_of(settings_get("frame"));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_preset_size(const std::string& preset)
{
    if (preset == "1080x1920")
        return std::pair { 1080u, 1920u };
    if (preset == "1920x1080")
        return std::pair { 1920u, 1080u };
    if (preset == "1080x1080")
        return std::pair { 1080u, 1080u };
    return std::nullopt;
}

Json frame_info_for(const std::string& preset, std::optional<double> scale)
{
    Json info = Json::object();
    info["ok"] = true;
    info["frame"] = preset;
    if (auto size = frame_preset_size(preset))
        info["size"] = { { "width", size->first }, { "height", size->second } };
    else
        info["size"] = nullptr;
    double value = scale.value_or(1.0);
    // JSON has no infinity or NaN, so such a scale becomes null; an absent one is 1.0.
    info["scale"] = std::isfinite(value) ? Json(value) : Json(nullptr);
    return info;
}

bool is_live_shown(std::uint32_t line)
{
    Json shown = settings_get("liveShown");
    if (!shown.is_object())
        return false;
    auto found = shown.find(std::to_string(line));
    return found != shown.end() && found->is_boolean() && found->get<bool>();
}

namespace {

// A table of the wrong type is replaced by an empty one, while settings that are not an object are
// left alone.
void store_line_flag(const char* key, std::uint32_t line, bool value)
{
    settings_load();
    settings_update([&](Json& settings) {
        if (!settings.is_object())
            return;
        auto& table = settings[key];
        if (!table.is_object())
            table = Json::object();
        table[std::to_string(line)] = value;
    });
    mark_settings_dirty();
}

}

void store_live_shown(std::uint32_t line, bool shown)
{
    store_line_flag("liveShown", line, shown);
}

void store_auto_open(std::uint32_t line, bool on)
{
    store_line_flag("autoOpen", line, on);
}

WindowPlacement place_window(const std::vector<Monitor>& monitors, bool shown, std::uint32_t line, std::uint32_t width)
{
    // Sums are made in 64 bits and cut to the low 32, so a huge line number wraps instead of
    // overflowing a signed value.
    auto wrap = [](std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); };
    std::int64_t step = static_cast<std::int64_t>(line) - 1;
    if (shown) {
        for (const auto& monitor : monitors) {
            if (monitor.primary)
                return { wrap(monitor.work_x + step * 40), monitor.work_y, monitor.scale };
        }
    }
    if (!monitors.empty()) {
        const Monitor* right = &monitors.front();
        for (const auto& monitor : monitors) {
            // Compares right edges, not left ones; on a tie the later monitor wins.
            if (static_cast<std::int64_t>(monitor.x) + monitor.width >= static_cast<std::int64_t>(right->x) + right->width)
                right = &monitor;
        }
        std::int64_t x = static_cast<std::int64_t>(right->x) + right->width + 40 + step * (static_cast<std::int64_t>(width) + 40);
        return { wrap(x), right->y, right->scale };
    }
    return { 4000, 0, 1.0 };
}
