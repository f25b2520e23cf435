// The connect attempt up to the transport: sign, build the push address and the
// room's enter frame, then hand over to the plain or the TLS push connection.
#include "tiktok/push_connection.hpp"

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "tiktok/push_events.hpp"
#include "tiktok/push_steps.hpp"
#include "tiktok/sign_request.hpp"
#include "tiktok/web_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

using namespace webcast;
using namespace push_steps;

namespace {

// push_cookie_text leaves these names out of the cookies for the push connection.
constexpr std::array session_cookies { "sid_tt", "sessionid", "sid_guard", "sessionid_ss", "tt-target-idc" };

const HeaderList& fixed_push_query()
{
    // Built once and shared, so push_address works on a copy. The browser version is the user
    // agent without its first eight characters, the length of "Mozilla/".
    static const HeaderList pairs {
        { "version_code", "180800" },
        { "aid", "1988" },
        { "app_language", "en" },
        { "app_name", "tiktok_web" },
        { "browser_platform", "Win32" },
        { "browser_language", "en-US" },
        { "browser_name", "Mozilla" },
        { "browser_version", std::string(browser_user_agent.substr(8)) },
        { "browser_online", "true" },
        { "cookie_enabled", "true" },
        { "tz_name", "Asia/Ho_Chi_Minh" },
        { "device_platform", "web" },
        { "identity", "audience" },
        { "live_id", "12" },
        { "webcast_language", "en" },
        { "ws_direct", "0" },
        { "sup_ws_ds_opt", "1" },
        { "update_version_code", "2.0.0" },
        { "did_rule", "3" },
        { "screen_height", "1080" },
        { "screen_width", "1920" },
        { "heartbeat_duration", "0" },
        { "resp_content_type", "protobuf" },
        { "history_comment_count", "6" },
        { "client_enter", "1" },
    };
    return pairs;
}

// Replaces the first pair of that name where it stands, else appends, so an override neither
// repeats a name nor changes the order of the query.
void set_pair(HeaderList& pairs, const std::string& name, std::string value)
{
    for (auto& pair : pairs) {
        if (pair.first == name) {
            pair.second = std::move(value);
            return;
        }
    }
    pairs.emplace_back(name, std::move(value));
}

double random_unit()
{
    // Dropping 11 of the 64 bits leaves as many as a double holds exactly, so no rounding can
    // bring the result up to 1.
    return static_cast<double>(secure_random_u64() >> 11) / 9007199254740992.0; // 53 bits in [0, 1)
}

} // namespace

std::string push_address(const FetchResult& fetch, const std::string& room_id, double random_unit)
{
    HeaderList query = fixed_push_query();
    // A random_unit of 0.5 gives "150.000".
    query.emplace_back("last_rtt", fmt::format("{:.3f}", 100.0 + 100.0 * random_unit));
    set_pair(query, "compress", "gzip");
    set_pair(query, "room_id", room_id);
    set_pair(query, "internal_ext", fetch.internal_ext);
    set_pair(query, "cursor", fetch.cursor);
    // Applied last, so a route parameter with a value overrides any pair set above, while an empty
    // one cannot blank a pair.
    for (auto const& [name, value] : fetch.route_params)
        if (!value.empty())
            set_pair(query, name, value);
    // Added as text and not through set_pair, which would have replaced the version_code already
    // in the query.
    return fmt::format("{}?{}&version_code=270000", fetch.push_server, form_query(query));
}

std::string push_cookie_text(const TiktokCookieJar& jar)
{
    std::string out;
    for (auto const& [name, value] : jar) {
        if (std::ranges::find(session_cookies, name) != session_cookies.end())
            continue;
        // Tests the output and not the position, so a skipped first cookie leaves no leading
        // separator.
        if (!out.empty())
            out += "; ";
        out += name + "=" + value;
    }
    return out;
}

std::uint64_t room_id_number(std::string_view text)
{
    return parse_plain_number(text).value_or(0);
}

std::string enter_room_frame(std::uint64_t room_id, std::uint64_t random)
{
    // Clearing the top bit keeps the id positive as a signed 64-bit number. A random value of
    // 0x8000000000000000 is thereby reduced to 0 and then becomes 1.
    std::uint64_t enter_id = random & 0x7FFF'FFFF'FFFF'FFFFull;
    if (enter_id == 0)
        enter_id = 1;
    return encode_push_frame("im_enter_room", encode_enter_room(room_id, enter_id), 0);
}

// Runs in a fixed order: sign, build and check the address, fill the plan, open the transport.
// Each failure returns its error text before the next step starts, so nothing is opened for an
// address that was refused.
asio::awaitable<std::expected<WebcastConnection, std::string>> connect_webcast(WebcastSettings settings, std::string user,
    std::string api_key, std::uint64_t generation, LiveEventSender events, std::stop_token stop)
{
    // Goes through the signing step first; the cookies for the plan are read from it only
    // afterwards.
    TiktokCookieJar jar;
    auto signed_connect = co_await sign_webcast_connect(tiktok_web_client(), settings, std::move(user), std::move(api_key), jar, stop);
    FW_CO_TRY(signed_connect);
    // Signing may succeed although a stop was requested meanwhile, so this is tested again before
    // going on.
    if (stop.stop_requested())
        co_return std::unexpected(std::string(cancelled_text));

    ConnectPlan plan;
    std::string address = push_address(signed_connect->fetch, signed_connect->room_id, random_unit());
    auto parts = split_url(address);
    FW_CO_TRY(parts);
    // The host and scheme come from the fetched push_server, so both checks must pass before the
    // plan takes the address.
    if (parts->scheme != "ws" && parts->scheme != "wss")
        co_return std::unexpected(fmt::format("{}unsupported address scheme \"{}\"", connect_failed_prefix, parts->scheme));
    if (auto allowed = check_outside_address(address); !allowed)
        co_return std::unexpected(fmt::format("{}{}", connect_failed_prefix, allowed.error()));
    plan.address = std::move(*parts);
    plan.cookies = push_cookie_text(jar);
    // One control character other than a tab turns cookies off as a whole, since a line break, for
    // example, would end the header line early.
    plan.send_cookies = std::ranges::none_of(plan.cookies, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    plan.room_id = room_id_number(signed_connect->room_id);
    plan.enter_frame = enter_room_frame(plan.room_id, secure_random_u64());
    // The first batch does not go through the event channel: its events return to the caller in
    // first_events, and the plan learns only whether the live had already ended.
    auto first = collect_push_events(signed_connect->fetch.messages, generation);
    plan.ended_at_start = first.ended_live;
    plan.generation = generation;
    plan.events = std::move(events);
    plan.settings = settings;

    // Only "ws" and "wss" get this far, so the other branch is always "ws". The scheme is compared
    // before the chosen branch moves the plan away.
    auto attempt = plan.address.scheme == "wss" ? open_tls_push(std::move(plan), stop) : open_plain_push(std::move(plan), stop);
    auto loop = co_await std::move(attempt);
    FW_CO_TRY(loop);
    // The room id may be moved only here, as the address and the plan were built from it above.
    co_return WebcastConnection { std::move(signed_connect->room_id), std::move(*loop), std::move(first.events) };
}
