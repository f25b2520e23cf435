#pragma once
// The first phase of a connection: the room lookup, then the sign service's
// cookies and first fetch result for that room, in return for the API key.
#include "base/task.hpp"
#include "tiktok/room_lookup.hpp"
#include "tiktok/webcast_proto.hpp"

#include <expected>
#include <stop_token>
#include <string>

struct SignedConnect {
    std::string room_id; // the sign answer's x-room-id when given, else the looked-up id
    webcast::FetchResult fetch;   // the first batch; its cursor is never empty
};

// Stores the cookies of an "x-set-tt-cookie" text (pieces cut at "," and ";").
void store_sign_cookies(std::string_view text, TiktokCookieJar& jar);

// The key never appears in a log line or an error text, travels only over TLS (or to a
// loopback test address) and is never sent to another host on a redirect.
asio::awaitable<std::expected<SignedConnect, std::string>> sign_webcast_connect(TiktokWebClient& client,
    const WebcastSettings& settings, std::string user, std::string api_key, TiktokCookieJar& jar, std::stop_token stop = {});
