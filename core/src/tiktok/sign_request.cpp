/*
 * Gets everything a webcast connection starts from: the room id, the sign service's cookies and
 * the first decoded fetch result. sign_webcast_connect runs sign_unfiltered and cleans its error
 * text. Inside, the room lookup comes first because its id forms the path of the sign request;
 * then the answer's status, cookies and body are checked in that order. The cookie jar belongs to
 * the caller and is filled along the way, so it can hold new cookies even when the call ends in an
 * error.
 */
#include "tiktok/sign_request.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

using namespace webcast;

namespace {

// Put before failures that leave no sign answer to judge; a bad status gets a bracketed label of
// its own instead.
constexpr std::string_view connect_error = "[Connect Error] Failed to connect to sign server. ";

// A header that is present and holds only visible ASCII and tab.
std::optional<std::string> usable_header(const TiktokResponse& answer, std::string_view name)
{
    // An absent header and one with a control byte both come out as nullopt. An empty value
    // passes, so a caller that needs text must test for it.
    auto value = answer.header(name);
    if (value && !is_visible_header_value(*value))
        return std::nullopt;
    return value;
}

// Twenty characters is the length of the largest unsigned 64-bit number, 18446744073709551615.
// Only the length and the digits are checked, not the value.
bool is_decimal(std::string_view text)
{
    return !text.empty() && text.size() <= 20 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Cutting at commas also splits an Expires date, which does no harm: "a=1; Expires=Wed, 21 Oct
// 2026 07:28:00 GMT, b=2" gives a and b, since "Expires=Wed" is an attribute and the rest of the
// date has no "=".
void store_sign_cookies(std::string_view text, TiktokCookieJar& jar)
{
    static constexpr std::array attributes { "path", "domain", "secure", "expires", "max-age", "samesite", "httponly" };
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. A start equal to the size is
    // still valid and gives one empty piece, as after a closing ";".
    while (start <= text.size()) {
        auto stop = text.find_first_of(",;", start);
        std::string_view piece = trim_ascii_space(text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
        start = stop == std::string_view::npos ? text.size() + 1 : stop + 1;
        // The first "=" divides name and value, so "t=ab==" keeps the value "ab==".
        auto equals = piece.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string name(trim_ascii_space(piece.substr(0, equals)));
        if (name.empty() || std::ranges::find(attributes, to_lower_ascii(name)) != attributes.end())
            continue;
        // A cookie the room lookup already stored under this name is replaced.
        jar.insert_or_assign(std::move(name), std::string(trim_ascii_space(piece.substr(equals + 1))));
    }
}

namespace {

// Its error texts may still hold the key, so it must be called through sign_webcast_connect. The
// client, settings and jar are references and must outlive the coroutine.
asio::awaitable<std::expected<SignedConnect, std::string>> sign_unfiltered(TiktokWebClient& client, const WebcastSettings& settings,
    std::string user, std::string api_key, TiktokCookieJar& jar, std::stop_token stop)
{
    auto looked_up = co_await lookup_room_id(client, settings, user, jar, stop);
    FW_CO_TRY(looked_up);
    // The id goes into the sign URL's path: digits only, whatever TikTok wrote.
    if (!is_decimal(*looked_up))
        co_return std::unexpected(fmt::format("{}the room id is not a decimal number", connect_error));

    HeaderList query {
        { "client", "ttlive-node" },
        { "user_agent", std::string(browser_user_agent) },
        { "client_enter", "true" },
        { "platform", "web" },
    };
    TiktokRequest request;
    request.headers = { { "Accept", "application/protobuf,application/json" }, { "User-Agent", "tiktok-live-connector/2.5.0 win32" } };
    // Without a key the request goes out unauthenticated; with one, the key travels in both the
    // query and a header, and is listed as a secret so that the client's own error texts leave it
    // out.
    if (!api_key.empty()) {
        if (!is_visible_header_value(api_key))
            co_return std::unexpected(fmt::format("{}the API key is not a valid header value", connect_error));
        query.emplace_back("apiKey", api_key);
        request.headers.emplace_back("x-api-key", api_key);
        request.secrets.push_back(api_key);
    }
    request.url = fmt::format("{}/webcast/rooms/{}/connect?{}", settings.sign_server, *looked_up, form_query(query));
    request.time_limit = settings.request_limit;
    request.body_limit = settings.body_limit;
    request.ca_bundle = settings.ca_bundle;
    request.same_origin_redirects = true;

    auto answer = co_await client.get(std::move(request), stop);
    if (!answer)
        co_return std::unexpected(fmt::format("{}{}", connect_error, answer.error()));
    auto tt_cookies = usable_header(*answer, "x-set-tt-cookie");
    auto room_header = usable_header(*answer, "x-room-id");
    auto retry_after = usable_header(*answer, "retry-after");
    // Tested before the status, so an answer whose body broke off reports that, even when its
    // status was 402 or 429.
    if (answer->body_error)
        co_return std::unexpected(*answer->body_error);
    const std::string& body = answer->body;

    if (answer->status == 402)
        co_return std::unexpected(std::string("[Premium Feature] Error fetching the signed TikTok WebSocket"));
    if (answer->status == 429) {
        std::string message;
        // A body that is not a JSON object, or has no text under "message", leaves the message
        // empty. With "slow down" and a Retry-After of 30 the error ends in "try again later. slow
        // down (retryAfter=30)".
        if (auto parsed = parse_json(body); parsed && parsed->is_object()) {
            if (auto found = parsed->find("message"); found != parsed->end() && found->is_string())
                message = found->get<std::string>();
        }
        std::string retry = retry_after ? fmt::format(" (retryAfter={})", *retry_after) : std::string();
        co_return std::unexpected(fmt::format("[Rate Limited] Too many connections started, try again later. {}{}", message, retry));
    }
    // The key is replaced before the cut to 200 characters; the other way round, a key lying
    // across the cut would leave its first part in the text.
    if (answer->status != 200)
        co_return std::unexpected(fmt::format("[Sign Error] Unexpected sign server status {}. Payload: {}", answer->status,
            first_characters(redact_secrets(to_valid_utf8(body), { api_key }), 200)));

    if (!tt_cookies)
        co_return std::unexpected(std::string("[Empty Cookies] No cookies received from sign server."));
    // Done before the body is decoded, so these cookies stay in the jar when decoding fails.
    store_sign_cookies(*tt_cookies, jar);

    SignedConnect signed_connect;
    signed_connect.room_id = room_header && !room_header->empty() ? *room_header : *looked_up;
    auto fetch = decode_fetch_result(body);
    if (!fetch)
        co_return std::unexpected("decode: " + fetch.error().text());
    // An absent cursor field and an empty one look the same here; both are refused, which keeps
    // the promise made by SignedConnect.
    if (fetch->cursor.empty())
        co_return std::unexpected(std::string("Missing cursor in initial fetch response."));
    signed_connect.fetch = std::move(*fetch);
    co_return signed_connect;
}

} // namespace

asio::awaitable<std::expected<SignedConnect, std::string>> sign_webcast_connect(TiktokWebClient& client,
    const WebcastSettings& settings, std::string user, std::string api_key, TiktokCookieJar& jar, std::stop_token stop)
{
    // Copied because api_key is moved into the call below, while the key is still needed
    // afterwards to clean the error.
    std::string key = api_key;
    auto result = co_await sign_unfiltered(client, settings, std::move(user), std::move(api_key), jar, std::move(stop));
    // The service may echo the key in its answer; whatever we show never holds it.
    if (!result && !key.empty())
        result = std::unexpected(redact_secrets(std::move(result.error()), { key }));
    co_return result;
}
