/*
 * Finds the room id of a user's live by asking the JSON endpoint first and, if that is
 * inconclusive, reading the state embedded in the live page. A definite answer from either source
 * (a room id, user not found, offline) ends the lookup at once. Anything else adds a line to
 * `failures`, and the lines are joined into the final error. Cookies set by either response go
 * into the caller's jar before the body is examined, so they are kept even when the lookup fails.
 */
#include "tiktok/room_lookup.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
// Must come before the include: it maps the generic PCRE2 names to their 8-bit versions, which
// take the page as bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

namespace {

// This text and the offline one are returned alone as final answers; the SIGI text only becomes
// part of the joined error.
constexpr std::string_view not_found_text = "User not found or isn't online (19881007)";
constexpr std::string_view offline_text = "The requested user isn't online :(";
constexpr std::string_view sigi_text = "Failed to extract the SIGI_STATE HTML tag, you might be blocked by TikTok.";

HeaderList room_api_query(const std::string& user)
{
    return {
        { "aid", "1988" },
        { "app_language", "en" },
        { "app_name", "tiktok_web" },
        { "browser_language", "en-US" },
        { "browser_name", "Mozilla" },
        { "browser_online", "true" },
        { "browser_platform", "Win32" },
        { "browser_version", std::string(browser_user_agent.substr(8)) },
        { "cookie_enabled", "true" },
        { "device_platform", "web_pc" },
        { "focus_state", "true" },
        { "from_page", "user" },
        { "history_len", "10" },
        { "is_fullscreen", "false" },
        { "is_page_visible", "true" },
        { "screen_height", "1080" },
        { "screen_width", "1920" },
        { "tz_name", "Asia/Ho_Chi_Minh" },
        { "channel", "tiktok_web" },
        { "data_collection_enabled", "true" },
        { "os", "windows" },
        { "priority_region", "VN" },
        { "region", "VN" },
        { "user_is_login", "false" },
        { "webcast_language", "en" },
        { "uniqueId", user },
        { "sourceType", "54" },
    };
}

// Walks down one key at a time and gives null as soon as a step is missing or its parent is not an
// object. The pointer refers into `value` and is good only while that lives. A member holding JSON
// null is still found, so callers check the type themselves.
const Json* member(const Json& value, std::initializer_list<const char*> path)
{
    const Json* at = &value;
    for (const char* key : path) {
        if (!at->is_object())
            return nullptr;
        auto found = at->find(key);
        if (found == at->end())
            return nullptr;
        at = &*found;
    }
    return at;
}

// Missing members and values of another type both read as empty; a number is not converted to
// text.
std::string string_member(const Json& value, std::initializer_list<const char*> path)
{
    const Json* found = member(value, path);
    return found && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::int64_t> integer_member(const Json& value, std::initializer_list<const char*> path)
{
    const Json* found = member(value, path);
    if (!found)
        return std::nullopt;
    // Unsigned comes first because nlohmann also reports unsigned values as integers, and a large
    // one would wrap to a negative number. 9223372036854775808, one above the signed maximum,
    // therefore gives nothing. Fractions and numeric strings give nothing either.
    if (found->is_number_unsigned()) {
        auto raw = found->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    return std::nullopt;
}

// nlohmann's own message for a body it cannot read, shown after "api-live: ".
std::string json_reader_error(const std::string& body)
{
    try {
        // Parsed only for the message the reader throws; a body it takes is dropped.
        [[maybe_unused]] auto parsed = Json::parse(body);
        return "nesting too deep"; // valid JSON that our reader still refuses
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The group of <script id="SIGI_STATE" type="application/json">(.*?)</script>.
std::optional<std::string> find_sigi_state(const std::string& page)
{
    // Compiled once on first use and kept for the life of the process. A failed compile is
    // remembered too, and every later call then finds nothing. `PCRE2_UTF` makes matching fail on
    // invalid UTF-8, so the page must be valid before it gets here. The dot does not cross a
    // newline, so the state has to sit on one line.
    static pcre2_code* pattern = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        constexpr std::string_view source = R"(<script id="SIGI_STATE" type="application/json">(.*?)</script>)";
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF, &error, &offset, nullptr);
    }();
    if (!pattern)
        return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(pattern, nullptr), pcre2_match_data_free);
    int found = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(page.data()), page.size(), 0, 0, match.get(), nullptr);
    // A match returns the highest group set plus one, so 2 means group 1 was captured; no match
    // and errors are negative. Group 1 lies between offsets `spans[2]` and `spans[3]`.
    if (found < 2)
        return std::nullopt;
    PCRE2_SIZE* spans = pcre2_get_ovector_pointer(match.get());
    return page.substr(spans[2], spans[3] - spans[2]);
}

} // namespace

// Keeps only name and value, dropping attributes such as Path. The split is at the first equals
// sign, so "sid=a=b; Path=/" stores "a=b" under "sid". Nameless cookies are skipped, empty values
// are kept, and a later cookie replaces an earlier one of the same name.
void collect_set_cookies(const HeaderList& headers, TiktokCookieJar& jar)
{
    for (auto const& [name, value] : headers) {
        if (!equals_ascii_case(name, "set-cookie") || !is_visible_header_value(value))
            continue;
        std::string_view pair = std::string_view(value).substr(0, value.find(';'));
        auto equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto trim = [](std::string_view text) {
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                text.remove_suffix(1);
            return std::string(text);
        };
        std::string cookie = trim(pair.substr(0, equals));
        if (cookie.empty())
            continue;
        jar.insert_or_assign(std::move(cookie), trim(pair.substr(equals + 1)));
    }
}

bool is_plausible_user_name(std::string_view user)
{
    if (user.empty() || user.size() > 64)
        return false;
    return std::ranges::all_of(user, [](char c) {
        // `std::isalnum` is undefined for negative values, which a plain `char` can hold for bytes
        // above 127.
        auto byte = static_cast<unsigned char>(c);
        return std::isalnum(byte) || c == '_' || c == '.' || c == '-';
    });
}

// `client`, `settings` and `jar` are held by reference across suspensions, so they must outlive
// the awaited lookup.
asio::awaitable<std::expected<std::string, std::string>> lookup_room_id(TiktokWebClient& client, const WebcastSettings& settings,
    std::string user, TiktokCookieJar& jar, std::stop_token stop)
{
    std::vector<std::string> failures;

    TiktokRequest api;
    api.url = fmt::format("{}/api-live/user/room/?{}", settings.site, form_query(room_api_query(user)));
    api.headers = { { "Referer", settings.site + "/" }, { "Origin", settings.site }, { "Accept", "application/json" } };
    api.time_limit = settings.request_limit;
    api.body_limit = settings.body_limit;
    api.ca_bundle = settings.ca_bundle;
    auto answer = co_await client.get(api, stop);
    if (!answer) {
        failures.push_back(fmt::format("error sending request for url ({}): {}", api.url, answer.error()));
    } else {
        collect_set_cookies(answer->headers, jar);
        // A body that could not be read is treated as empty; the reference keeps the temporary
        // alive.
        const std::string& body = answer->body_error ? std::string() : answer->body;
        auto parsed = parse_json(body);
        if (!parsed) {
            failures.push_back("api-live: " + json_reader_error(body));
        } else {
            const Json& root = *parsed;
            std::string room_id = string_member(root, { "data", "user", "roomId" });
            auto status = integer_member(root, { "data", "liveRoom", "status" });
            // The room's own status wins; the user's is read only when that is absent or not an
            // integer.
            if (!status)
                status = integer_member(root, { "data", "user", "status" });
            std::int64_t code = integer_member(root, { "statusCode" }).value_or(0);
            std::string message = string_member(root, { "message" });
            // A missing status code counts as 0, meaning success. Code 10 with "user_not_found"
            // ends the lookup here, while code 10 with "busy" is noted as "api 10 busy" and the
            // page is tried.
            if (code == 19881006 || code == 19881007 || (code != 0 && message.find("not_found") != std::string::npos))
                co_return std::unexpected(std::string(not_found_text));
            if (code != 0) {
                failures.push_back(fmt::format("api {} {}", code, message));
            } else {
                // Status 4 means offline even when a room id is present. An absent status does not
                // compare equal to 4, so the id alone is then enough.
                if (status == 4 || room_id.empty() || room_id == "0")
                    co_return std::unexpected(std::string(offline_text));
                co_return room_id;
            }
        }
    }

    if (!is_plausible_user_name(user)) {
        // The name goes into the page's path: anything but a handle could steer the request.
        failures.push_back("Invalid user name, the live page was not requested.");
    } else {
        TiktokRequest page;
        page.url = fmt::format("{}/@{}/live", settings.site, user);
        page.headers = { { "Accept", "text/html" } };
        page.time_limit = settings.request_limit;
        page.body_limit = settings.body_limit;
        page.ca_bundle = settings.ca_bundle;
        auto html = co_await client.get(page, stop);
        if (!html) {
            failures.push_back(fmt::format("error sending request for url ({}): {}", page.url, html.error()));
        } else {
            collect_set_cookies(html->headers, jar);
            // Invalid bytes are repaired first because `find_sigi_state` matches in UTF mode,
            // where a single bad byte would fail the whole search.
            std::string text = to_valid_utf8(html->body_error ? std::string_view() : std::string_view(html->body));
            auto state_text = find_sigi_state(text);
            auto state = state_text ? parse_json(*state_text) : std::nullopt;
            if (!state) {
                failures.push_back(std::string(sigi_text));
            } else {
                const Json* info = member(*state, { "LiveRoom", "liveRoomUserInfo" });
                // Stands in when the state has no room information: the lookups below then find
                // nothing, and the answer is offline rather than another failure. Static, so that
                // `user_info` can refer to it.
                static const Json empty = Json::object();
                const Json& user_info = info ? *info : empty;
                std::string room_id = string_member(user_info, { "user", "roomId" });
                auto status = integer_member(user_info, { "liveRoom", "status" });
                if (!status)
                    status = integer_member(user_info, { "user", "status" });
                if (status == 4 || room_id.empty())
                    co_return std::unexpected(std::string(offline_text));
                co_return room_id;
            }
        }
    }

    // Reached only when both sources were inconclusive, so there are two entries here, the
    // endpoint's first.
    std::string joined;
    for (auto const& failure : failures) {
        if (!joined.empty())
            joined += " | ";
        joined += failure;
    }
    co_return std::unexpected("Failed to retrieve Room ID from all sources. " + joined);
}
