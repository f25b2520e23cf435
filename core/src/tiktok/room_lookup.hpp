#pragma once
// Finds the room id of a channel's current live, as an anonymous browser would:
// the web API's room endpoint first, then the live page's embedded state.
#include "base/task.hpp"
#include "tiktok/web_client.hpp"
#include "tiktok/webcast_settings.hpp"

#include <expected>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

// The cookies of one connection attempt, by name in byte order, one value per name.
using TiktokCookieJar = std::map<std::string, std::string>;

// Adds the Set-Cookie cookies of one answer to the jar (attributes dropped).
void collect_set_cookies(const HeaderList& headers, TiktokCookieJar& jar);

// A handle that TikTok could have issued, safe to put into the live page's path.
bool is_plausible_user_name(std::string_view user);

// The room id as TikTok wrote it, or a message: "isn't online" / "19881007" in it mean
// the channel is not live; anything else is a failure to report.
asio::awaitable<std::expected<std::string, std::string>> lookup_room_id(TiktokWebClient& client, const WebcastSettings& settings,
    std::string user, TiktokCookieJar& jar, std::stop_token stop = {});
