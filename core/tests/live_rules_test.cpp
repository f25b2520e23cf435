/*
 * Runs the deciding functions of the live code over tables of inputs and expected answers: text
 * filtering, waits after failures, patterns, names, the status JSON, gift counts and viewer keys.
 * Times are passed in as arguments, so no test has to wait. Order matters in two places: the
 * filter test asks its questions in both orders while an EventMemo is alive, and in the last test
 * each add changes which key RecentSet forgets next.
 */
#include "base/recent_map.hpp"
#include "live/connection.hpp"
#include "live/event_memo.hpp"
#include "live/gift_streaks.hpp"
#include "live/text_patterns.hpp"
#include "live/viewer_join.hpp"
#include "live/viewers.hpp"
#include "speech/text_filter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Within one event a comment is judged and cleaned once, its cleaned form judged only
// when cleaning changed it; the answers must be those of the filter itself, in any order.
TEST(LiveFilterMemo, AnEventGetsTheFiltersOwnAnswersWhateverItAsksFirst)
{
    const char* texts[] = { "xin chào bạn", "dm", "d m", "bench:1", "Xin chào!!! [VIP] bạn", "", "\u2800\u28ff", "kiem tien online",
        "  dm  ", "a1", "ok", "123", "ĐỤ", "f.u.c.k" };
    for (auto const* text : texts) {
        // The expected answers are worked out before an EventMemo exists, so they come from the
        // filter itself.
        bool blocked = filter_patterns().junk_pattern.search(text) || is_toxic(text);
        auto cleaned = sanitize_text(text);
        for (bool cleaning_first : { false, true }) {
            // No call below takes the memo; its lifetime marks the event. A new one for each order
            // keeps the answers of one order from serving the other.
            EventMemo memo;
            // The second round repeats the questions within the same event, so remembered answers
            // are compared as well as first ones.
            for (int round = 0; round < 2; ++round) {
                if (cleaning_first) {
                    EXPECT_EQ(sanitized_text(text), cleaned) << text;
                    EXPECT_EQ(is_blocked_text(text), blocked) << text;
                } else {
                    EXPECT_EQ(is_blocked_text(text), blocked) << text;
                    EXPECT_EQ(sanitized_text(text), cleaned) << text;
                }
                // The cleaned form is judged apart from the text as it came, since a text may be
                // blocked while its cleaned form is not toxic.
                EXPECT_EQ(toxic_text(cleaned), is_toxic(cleaned)) << text;
            }
        }
    }
}

TEST(LiveRetry, FailureDelayGrowsWithTheLengthOfTheRun)
{
    struct Case {
        // In milliseconds, like now. Zero means that no run of failures is under way: the first
        // row gives 2 seconds although the plain difference would be far past an hour.
        std::int64_t failing_since;
        std::int64_t now;
        std::uint64_t seconds;
    };
    constexpr std::int64_t start = 1'700'000'000'000;
    // The delay steps up at 3, 10, 30 and 60 minutes, and the rows stand on both sides of each
    // step: 179,999 ms still gives 2 seconds, 180,000 ms gives 5.
    const Case cases[] = {
        { 0, start, 2 },
        { start, start, 2 },
        { start, start + 179'999, 2 },
        { start, start + 180'000, 5 },
        { start, start + 599'999, 5 },
        { start, start + 600'000, 15 },
        { start, start + 1'799'999, 15 },
        { start, start + 1'800'000, 180 },
        { start, start + 3'599'999, 180 },
        { start, start + 3'600'000, 300 },
        { start, start + 86'400'000, 300 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure_retry_delay(c.failing_since, c.now), c.seconds) << c.now - c.failing_since;
}

TEST(LiveRetry, AnOfflineChannelIsCheckedEveryTwoSecondsForThreeMinutesThenEveryEight)
{
    constexpr std::int64_t since = 1'700'000'000'000;
    // Pairs of elapsed time and delay, both in milliseconds, while failure_retry_delay answers in
    // seconds. The step falls at exactly 180,000 ms.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        { 0, 2000 }, { 179'999, 2000 }, { 180'000, 8000 }, { 86'400'000, 8000 },
    };
    for (auto const& [elapsed, delay] : cases)
        EXPECT_EQ(offline_poll_delay_ms(since, since + elapsed), delay) << elapsed;
}

TEST(LiveRetry, RateLimitWaitsForTheServiceWithinABound)
{
    struct Case {
        const char* failure;
        // Whether a key is in use decides the wait when the text gives none that can be used: 120
        // seconds with a key, 900 without.
        bool key;
        std::int64_t seconds;
    };
    // The name retryAfter must match in case, the first of two values wins, and zero counts as no
    // value. A number past 64 bits falls back to the default of 120, while 86400 is readable and
    // is cut to 3600.
    const Case cases[] = {
        { "[Rate Limited] Too many connections started, try again later.  (retryAfter=45)", true, 45 },
        { "[Rate Limited] Too many connections started, try again later. ", true, 120 },
        { "[Rate Limited] Too many connections started, try again later. ", false, 900 },
        { "rate limit (retryAfter=0)", false, 900 },
        { "rate limit (retryafter=30)", true, 120 },
        { "rate limit retryAfter=7 retryAfter=9", true, 7 },
        { "rate limit (retryAfter=99999999999999999999999)", true, 120 }, // past 64 bits
        { "rate limit (retryAfter=86400)", true, 3600 },                  // an outside wait is bounded
    };
    for (auto const& c : cases)
        EXPECT_EQ(rate_limit_wait(c.failure, c.key), c.seconds) << c.failure;
    // The parser returns an optional, so a text without a wait differs from any number.
    EXPECT_EQ(parse_retry_after("x retryAfter=12"), 12);
    EXPECT_FALSE(parse_retry_after("no wait here"));
}

TEST(LivePatterns, RateLimitAndFlagPatterns)
{
    EXPECT_TRUE(rate_limit_pattern().search("[Rate Limited] Too many"));
    EXPECT_TRUE(rate_limit_pattern().search("RATE-LIMIT"));
    EXPECT_TRUE(rate_limit_pattern().search("rate_limit"));
    // One blank, hyphen or underscore may stand between the words, but not two blanks.
    EXPECT_FALSE(rate_limit_pattern().search("rate  limit"));
    EXPECT_TRUE(flag_emoji_pattern().search("đi 🇻🇳"));
    // A flag is a pair of regional indicator letters, so a single one is no match.
    EXPECT_FALSE(flag_emoji_pattern().search("🇻 alone"));
}

TEST(LiveNames, TikTokUserNameFromWhatWasTyped)
{
    struct Case {
        const char* input;
        const char* name;
    };
    // In a link the name ends at the slash or question mark, and its case is kept. Dots inside a
    // name stay, those at its ends go. In plain text the last run of name characters is left: "xin
    // chào bạn" gives "n", because "ạ" is not one of them.
    const Case cases[] = {
        { "https://www.tiktok.com/@ten.nguoi_dung/live", "ten.nguoi_dung" },
        { "https://www.tiktok.com/@abc?lang=vi", "abc" },
        { "HTTPS://WWW.TIKTOK.COM/@Name", "Name" },
        { "@user123", "user123" },
        { "  @user  ", "user" },
        { "..abc..", "abc" },
        { "xin chào bạn", "n" },
        { "@", "" },
        { "@ !x ab", "ab" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_tiktok_username(c.input), c.name) << c.input;
}

TEST(LiveStatus, ShownWithItsMembersInTheirOrder)
{
    // Setting shows_route is what brings route and assist into the JSON. With it, a value of none
    // is written as null; without it, as in the first row, both members are left out.
    auto routed = [](TiktokRoute route, TiktokAssist assist) {
        TiktokStatus status;
        status.shows_route = true;
        status.route = route;
        status.assist = assist;
        return status;
    };
    TiktokStatus connecting = routed(TiktokRoute::none, TiktokAssist::none);
    connecting.connecting = true;
    connecting.username = "kenh";
    TiktokStatus entered = routed(TiktokRoute::webview_backup, TiktokAssist::switched_webview);
    entered.connected = true;
    entered.username = "kenh";
    entered.room_id = "7301";
    entered.viewer_count = 42;
    entered.last_error = "Lỗi";
    struct Case {
        TiktokStatus status;
        const char* json;
    };
    // The JSON is compared as text, so the order of its members counts too. An unset username is
    // an empty string, while an unset room or error is null.
    const Case cases[] = {
        { {}, R"({"connected":false,"connecting":false,"username":"","roomId":null,"viewerCount":0,"lastError":null})" },
        { connecting,
            R"({"connected":false,"connecting":true,"username":"kenh","roomId":null,"viewerCount":0,"lastError":null,)"
            R"("route":null,"assist":null})" },
        { entered,
            R"({"connected":true,"connecting":false,"username":"kenh","roomId":"7301","viewerCount":42,"lastError":"Lỗi",)"
            R"("route":"webview_backup","assist":"switched_webview"})" },
        { routed(TiktokRoute::euler_backup, TiktokAssist::need_verify),
            R"({"connected":false,"connecting":false,"username":"","roomId":null,"viewerCount":0,"lastError":null,)"
            R"("route":"euler_backup","assist":"need_verify"})" },
        { routed(TiktokRoute::euler, TiktokAssist::switched_euler),
            R"({"connected":false,"connecting":false,"username":"","roomId":null,"viewerCount":0,"lastError":null,)"
            R"("route":"euler","assist":"switched_euler"})" },
        { routed(TiktokRoute::webview, TiktokAssist::none),
            R"({"connected":false,"connecting":false,"username":"","roomId":null,"viewerCount":0,"lastError":null,)"
            R"("route":"webview","assist":null})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(json_dump(tiktok_status_json(c.status)), c.json);
}

TEST(LiveGifts, CountsAndCoinsSaturate)
{
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // A count is at least one, so what is not a number and what is negative both become 1.
    EXPECT_EQ(whole_count(std::numeric_limits<double>::quiet_NaN()), 1);
    EXPECT_EQ(whole_count(-5), 1);
    EXPECT_EQ(whole_count(2.9), 2);
    // Converting such a double straight to a 64-bit integer is undefined in C++, so the bound has
    // to be tested before the cast.
    EXPECT_EQ(whole_count(1e300), largest);
    // Signed overflow is undefined as well: the product must be found too large without being
    // computed in 64 bits.
    EXPECT_EQ(saturated_product(largest, 2), largest);
    EXPECT_EQ(saturated_product(3, 4), 12);
}

TEST(LiveGifts, UngroupedGiftsAreKeyedByViewerAndGift)
{
    // A group number other than zero is the whole key, negative ones included. Zero means
    // ungrouped, and viewer and gift joined by an underscore take its place, so two viewers who
    // send the same gift keep separate streaks.
    EXPECT_EQ(streak_key(991, "an", "5655"), "991");
    EXPECT_EQ(streak_key(-7, "an", "5655"), "-7");
    EXPECT_EQ(streak_key(0, "an", "5655"), "an_5655");
    EXPECT_EQ(streak_key(0, "binh", "5655"), "binh_5655");
    EXPECT_EQ(streak_key(0, "", "rose"), "_rose");
}

TEST(LiveViewers, KeysAndLogTexts)
{
    // The name stands in when the first argument is empty; either one is cut to 40 characters.
    EXPECT_EQ(viewer_key("", "Tên"), "Tên");
    EXPECT_EQ(viewer_key(std::string(45, 'x'), "n"), std::string(40, 'x'));
    // "ă" takes two bytes in UTF-8, so a cut at 40 bytes would leave 20 letters.
    std::string long_name, cut;
    for (int i = 0; i < 45; ++i)
        long_name += "ă";
    for (int i = 0; i < 40; ++i)
        cut += "ă";
    EXPECT_EQ(viewer_key("", long_name), cut); // whole characters, not bytes
    // The line break and the escape character each become a blank, so a name cannot start a log
    // line of its own; letters and brackets stay.
    EXPECT_EQ(log_safe("Tên\nGiả [Quà]\x1b"), "Tên Giả [Quà] ");
}

TEST(RecentKeys, SetForgetsTheOldestBeyondItsCapacity)
{
    // The capacity comes with each add. After k0 to k4 with room for three, k2, k3 and k4 are
    // left.
    RecentSet set;
    for (int i = 0; i < 5; ++i)
        set.add("k" + std::to_string(i), 3);
    EXPECT_FALSE(set.contains("k1"));
    EXPECT_TRUE(set.contains("k2"));
    // Adding a key that is already held makes it the newest, so the k5 that follows pushes out k3
    // and not k2.
    set.add("k2", 3);
    set.add("k5", 3);
    EXPECT_TRUE(set.contains("k2"));
    EXPECT_FALSE(set.contains("k3"));
    EXPECT_EQ(set.size(), 3u);
}

} // namespace
