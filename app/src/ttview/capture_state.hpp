#pragma once
// The per-line capture records the capture views, their DevTools capture and the
// synchronisation with the core share, behind one lock held only for short
// in-memory work. The only lock ever taken inside it is the settings lock.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using Json = nlohmann::ordered_json;

struct TiktokCaptureRecord {
    std::string channel;
    // (DevTools session id, "" for the page itself; request id) -> response address.
    std::map<std::pair<std::string, std::string>, std::string> pending;
    std::uint64_t sid = 0;
    std::uint16_t port = 0;
    bool active = false;
    bool shown = false;
};

using TiktokCaptureTable = std::map<std::uint32_t, TiktokCaptureRecord>;

// Runs `work` on the table under its lock.
void with_capture_state(const std::function<void(TiktokCaptureTable&)>& work);
// A copy of one record, or nothing.
std::optional<TiktokCaptureRecord> capture_record(std::uint32_t line);
std::vector<std::uint32_t> capture_lines();

// The `ttBlockVideo` setting: anything but the JSON value false means on.
bool block_video_enabled();
bool block_video_value(const Json& setting);
// The parameters of Network.setBlockedURLs: {"urls":[...]} with the live video's patterns when on.
std::string blocked_video_patterns(bool on);

// {shown, active, blockVideo}, each map keyed by the line id in decimal.
Json tiktok_view_status();
