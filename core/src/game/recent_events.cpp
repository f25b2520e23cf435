#include "game/recent_events.hpp"

#include "game/config_schema.hpp"
#include "script/line_engine.hpp"

#include <cmath>

namespace {

constexpr std::size_t recent_events_kept = 35;

std::string text_member(const Json& event, const char* key)
{
    return event.contains(key) ? json_to_text(event[key]) : std::string();
}

} // namespace

Json recent_events_json(const std::deque<RecentEventEntry>& events)
{
    Json list = Json::array();
    for (auto const& event : events) {
        Json entry = Json::object();
        entry["id"] = event.id;
        entry["timestamp"] = event.timestamp;
        entry["type"] = event.type;
        entry["text"] = event.text;
        entry["coins"] = json_number_from_f64(event.coins);
        entry["user"] = event.user;
        list.push_back(std::move(entry));
    }
    return list;
}

std::deque<RecentEventEntry> recent_events_from_json(const Json& events)
{
    std::deque<RecentEventEntry> read;
    if (!events.is_array())
        return read;
    for (auto const& event : events) {
        if (read.size() == recent_events_kept)
            break;
        if (!event.is_object())
            continue;
        RecentEventEntry entry;
        entry.id = text_member(event, "id");
        double timestamp = event.contains("timestamp") ? json_to_f64(event["timestamp"]) : 0;
        entry.timestamp = std::isfinite(timestamp) ? static_cast<std::int64_t>(std::clamp(timestamp, -9e18, 9e18)) : 0;
        entry.type = text_member(event, "type");
        entry.text = text_member(event, "text");
        double coins = event.contains("coins") ? json_to_f64(event["coins"]) : 0;
        entry.coins = std::isfinite(coins) ? coins : 0;
        entry.user = text_member(event, "user");
        read.push_back(std::move(entry));
    }
    return read;
}
