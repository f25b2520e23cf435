/*
 * Keeps the capture records of all lines in one table behind one mutex, and hands them out by
 * callback or as copies. Everything here that reads the table goes through with_capture_state. The
 * mutex is not recursive, so the work passed in must not call anything that takes it again, such
 * as capture_record or tiktok_view_status.
 */
#include "ttview/capture_state.hpp"

#include "settings/settings.hpp"

#include <mutex>

namespace {

struct CaptureState {
    std::mutex mutex;
    TiktokCaptureTable table;
};

CaptureState& capture_state()
{
    static CaptureState state;
    return state;
}

}

void with_capture_state(const std::function<void(TiktokCaptureTable&)>& work)
{
    auto& state = capture_state();
    std::lock_guard lock(state.mutex);
    work(state.table);
}

std::optional<TiktokCaptureRecord> capture_record(std::uint32_t line)
{
    std::optional<TiktokCaptureRecord> copy;
    with_capture_state([&](TiktokCaptureTable& table) {
        if (auto found = table.find(line); found != table.end())
            copy = found->second;
    });
    return copy;
}

std::vector<std::uint32_t> capture_lines()
{
    std::vector<std::uint32_t> lines;
    with_capture_state([&](TiktokCaptureTable& table) {
        for (const auto& [line, record] : table)
            lines.push_back(line);
    });
    return lines;
}

bool block_video_value(const Json& setting)
{
    return !(setting.is_boolean() && !setting.get<bool>());
}

bool block_video_enabled()
{
    return block_video_value(settings_get("ttBlockVideo"));
}

std::string blocked_video_patterns(bool on)
{
    Json urls = Json::array();
    if (on)
        urls = { "*pull-*.tiktokcdn*", "*pull-*.ttwstatic*", "*.flv?*", "*.m3u8?*" };
    // When off, the result is {"urls":[]}: the empty list replaces the patterns set by an earlier
    // command.
    Json params = Json::object();
    params["urls"] = std::move(urls);
    return params.dump();
}

Json tiktok_view_status()
{
    Json status = Json::object();
    Json shown = Json::object();
    Json active = Json::object();
    with_capture_state([&](TiktokCaptureTable& table) {
        for (const auto& [line, record] : table) {
            shown[std::to_string(line)] = record.shown;
            active[std::to_string(line)] = record.active;
        }
        // The settings lock inside this one, the only nesting there is.
        status["blockVideo"] = block_video_enabled();
    });
    Json out = Json::object();
    out["shown"] = std::move(shown);
    out["active"] = std::move(active);
    out["blockVideo"] = status["blockVideo"];
    return out;
}
