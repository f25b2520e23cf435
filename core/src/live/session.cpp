/*
 * Turns the session's TikTok status into the JSON and names that the pages read, and pushes the
 * line state to them. An absent text or assist becomes null, not an empty string, so a reader can
 * tell that nothing is set.
 */
#include "live/session.hpp"

#include "base/json.hpp"
#include "lines/line_hooks.hpp"

std::string_view tiktok_route_name(TiktokRoute route)
{
    switch (route) {
    case TiktokRoute::none:
        return "";
    case TiktokRoute::euler:
        return "euler";
    case TiktokRoute::euler_backup:
        return "euler_backup";
    case TiktokRoute::webview:
        return "webview";
    case TiktokRoute::webview_backup:
        return "webview_backup";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new route is left out.
    return "";
}

namespace {

Json assist_json(TiktokAssist assist)
{
    switch (assist) {
    case TiktokAssist::none:
        return nullptr;
    case TiktokAssist::need_verify:
        return "need_verify";
    case TiktokAssist::switched_euler:
        return "switched_euler";
    case TiktokAssist::switched_webview:
        return "switched_webview";
    }
    return nullptr;
}

Json text_or_null(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

} // namespace

Json tiktok_status_json(const TiktokStatus& status)
{
    Json json = Json::object();
    // Room for the six fixed members, plus route and assist when they are shown; keep these
    // numbers in step with the members added below.
    reserve_json_members(json, status.shows_route ? 8 : 6);
    json["connected"] = status.connected;
    json["connecting"] = status.connecting;
    json["username"] = status.username;
    json["roomId"] = text_or_null(status.room_id);
    json["viewerCount"] = status.viewer_count;
    json["lastError"] = text_or_null(status.last_error);
    if (status.shows_route) {
        // The name function gives "" for no route, so that case is turned into null here.
        json["route"] = status.route == TiktokRoute::none ? Json(nullptr) : Json(tiktok_route_name(status.route));
        json["assist"] = assist_json(status.assist);
    }
    return json;
}

void broadcast_live_state(LineEngine& engine)
{
    push_line_state_from_below(engine);
}
