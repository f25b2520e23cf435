// The control panel's test events: a made-up gift, likes or comment fed to the game
// as if a viewer had sent them, marked as tests on the pages.
#include "base/random.hpp"
#include "base/text.hpp"
#include "game/coin_board.hpp"
#include "game/game_state.hpp"
#include "game/rules_calls.hpp"
#include "lines/line_tables.hpp"
#include "live/comment_rules.hpp"
#include "live/gift_streaks.hpp"
#include "live/live_wiring.hpp"
#include "live/raw_events.hpp"
#include "live/viewer_join.hpp"
#include "live/viewers.hpp"
#include "script/line_wiring.hpp"
#include "speech/line_speech.hpp"

#include <algorithm>
#include <cmath>

namespace {

inline constexpr std::string_view tester_name = "Khách thử";
inline constexpr std::string_view tester_id = "test_khach";
// Both limits together keep the total small: 9999 × 50000 is 499,950,000, so the plain products in
// core_gift cannot overflow a 64-bit integer.
inline constexpr std::int64_t gift_count_most = 9999;
inline constexpr std::int64_t gift_coins_most = 50000;
inline constexpr std::size_t shown_comment_length = 150;

// The fallback also replaces a value that is present but not truthy, such as an empty string, so a
// cleared field in the panel acts like one that was not sent.
std::string text_or(const Json& params, const char* key, std::string_view fallback)
{
    auto const& value = param_value(params, key);
    return json_truthy(value) ? json_to_text(value) : std::string(fallback);
}

// Rounded down into 1..most; anything below 1 or no number gives 1.
std::int64_t bounded_count(const Json& value, std::int64_t most)
{
    double number = std::floor(json_to_f64(value));
    if (std::isnan(number) || number < 1)
        return 1;
    // Compared as a double before the cast, because casting a huge or infinite number would be
    // undefined. With a limit of 9999, 12000 gives 9999 and 2.9, already floored, gives 2.
    return number >= static_cast<double>(most) ? most : static_cast<std::int64_t>(number);
}

// Makes up a gift and hands it to onGift without passing through the streak tables, so repeated
// tests never reduce each other's count. Unlike the test like and comment, it is refused when no
// game is chosen, before any viewer is marked or event sent.
void core_gift(LineEngine& engine, Json& params, RpcReply reply)
{
    if (!game_state(engine).game)
        return reply_err(reply, "Chưa chọn game");
    // Without a uniqueId each test gift gets a random one, while the shown name stays the same.
    EventUser user { text_or(params, "user", tester_name), text_or(params, "uniqueId", "test_" + random_id(5)), param_text(params, "avatar") };
    auto key = viewer_key(user);
    auto& state = game_state(engine);
    state.gifters.add(key, gifters_capacity);
    mark_donor(state.donors, key);
    auto count = bounded_count(param_value(params, "count"), gift_count_most);
    auto coins_each = bounded_count(param_value(params, "coins"), gift_coins_most);
    auto gift_name = text_or(params, "giftName", "Rose");

    Json extra = Json::object();
    extra["giftName"] = gift_name;
    extra["count"] = count;
    extra["coins"] = count * coins_each;
    extra["test"] = true;
    broadcast_raw_event(engine, "gift", user, extra);

    Json argument = Json::object();
    argument["user"] = sanitize_name(engine, user.nickname);
    argument["uniqueId"] = user.unique_id;
    argument["avatar"] = user.avatar;
    argument["key"] = key;
    argument["giftName"] = gift_name;
    argument["giftId"] = "test";
    argument["count"] = count;
    // The gift stands for a whole streak, so the new gifts and the running count are the same
    // number.
    argument["repeatCount"] = count;
    argument["coinsEach"] = coins_each;
    argument["totalCoins"] = count * coins_each;
    // Always true, so the 8 second gap between acting gifts does not hold for tests.
    argument["acting"] = true;
    argument["groupId"] = "test_" + key;
    Json args = Json::array();
    args.push_back(std::move(argument));
    // The hook's faults are logged by the host; the test gift counts either way.
    (void)call_rules_hook(engine, "onGift", args);
    reply_ok(reply, ok_answer());
}

// Sends a test like to the pages in any case, and to the onLike hook only while a game is chosen.
// A count that is zero or not a number becomes 5; negative and fractional counts pass through
// unchanged.
void core_like(LineEngine& engine, Json& params, RpcReply reply)
{
    auto user = text_or(params, "user", tester_name);
    auto avatar = param_text(params, "avatar");
    double count = json_to_f64(param_value(params, "count"));
    if (std::isnan(count) || count == 0)
        count = 5;
    // A whole count is sent as a JSON integer, so 5.0 is shown as 5 while 2.5 stays a fraction.
    // The 9e15 limit lies below 2^53, where doubles still hold every whole number exactly, and it
    // also keeps infinity away from the cast.
    Json shown_count = count == std::trunc(count) && std::fabs(count) < 9e15 ? Json(static_cast<std::int64_t>(count)) : Json(count);

    Json extra = Json::object();
    extra["count"] = shown_count;
    extra["test"] = true;
    broadcast_raw_event(engine, "like", EventUser { user, text_or(params, "uniqueId", tester_id), avatar }, extra);

    if (game_state(engine).game) {
        // Read again without the fallback: the hook and the viewer key get the id as it was sent,
        // possibly empty, while the raw event above shows the tester's id.
        auto unique_id = param_text(params, "uniqueId");
        Json argument = Json::object();
        argument["user"] = user;
        argument["uniqueId"] = unique_id;
        argument["avatar"] = avatar;
        argument["key"] = viewer_key(unique_id, user);
        argument["count"] = shown_count;
        Json args = Json::array();
        args.push_back(std::move(argument));
        // The hook's faults are logged by the host; the test like counts either way.
        (void)call_rules_hook(engine, "onLike", args);
    }
    reply_ok(reply, ok_answer());
}

// Runs a test comment through the same join and comment handlers that take its text in full; only
// the copy for the pages is cut to 150 characters. The order is raw event, join, then comment, so
// the viewer's join is handled before the comment is judged.
void core_comment(LineEngine& engine, Json& params, RpcReply reply)
{
    auto user = text_or(params, "user", tester_name);
    auto unique_id = param_text(params, "uniqueId");
    auto avatar = param_text(params, "avatar");
    auto comment = param_text(params, "comment");

    Json extra = Json::object();
    extra["text"] = first_characters(comment, shown_comment_length);
    extra["test"] = true;
    broadcast_raw_event(engine, "chat", EventUser { user, unique_id.empty() ? std::string(tester_id) : unique_id, avatar }, extra);
    handle_viewer_join(engine, user, unique_id, avatar, comment, "chat", false);
    if (handle_comment(engine, comment, user, unique_id, avatar))
        return reply_ok(reply, ok_answer());
    // A comment that was not taken is no failed call: it is answered through reply_ok with `ok`
    // false and a note giving the possible reasons.
    Json answer = Json::object();
    answer["ok"] = false;
    answer["note"] = "chat thường (không phải từ khóa) hoặc đang trong giới hạn lượt";
    reply_ok(reply, answer);
}

} // namespace

void add_test_events(LineWiring& wiring)
{
    wiring.add_method("core.gift", core_gift);
    wiring.add_method("core.like", core_like);
    wiring.add_method("core.comment", core_comment);
}
