/*
 * Turns a gift event, which carries a streak's running count, into the number of gifts that are
 * new, so a growing combo is not paid twice. The viewer is marked first, then the count is
 * compared with the one kept for that streak in the live session and the difference is priced. The
 * result goes to the log and the pages in every case, but to the game's onGift hook only while a
 * game is chosen. Both session tables use the key made by streak_key, so its form must stay the
 * same from one event to the next.
 */
#include "live/gift_streaks.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "game/coin_board.hpp"
#include "game/game_state.hpp"
#include "game/rules_calls.hpp"
#include "live/raw_events.hpp"
#include "live/session.hpp"
#include "live/viewers.hpp"
#include "script/host_functions.hpp"
#include "speech/line_speech.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace {

inline constexpr std::int64_t acting_gap_ms = 8000;

// A streak's count so far: the repeat count, else the combo count, else a single gift.
std::int64_t repeat_of(const GiftData& gift_data)
{
    if (gift_data.repeat_count != 0)
        return whole_count(gift_data.repeat_count);
    if (gift_data.combo_count != 0)
        return whole_count(gift_data.combo_count);
    return 1;
}

std::string gift_name_of(const webcast::Gift& gift)
{
    if (!gift.name.empty())
        return gift.name;
    if (!gift.describe.empty())
        return gift.describe;
    return "Rose";
}

} // namespace

std::int64_t whole_count(double value)
{
    // The double literal rounds to 2^63, one past the largest value, so this test must come before
    // the cast: converting a double of that size to a signed 64-bit integer is undefined. A value
    // of 2.9 passes all the tests and gives 2.
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    if (std::isnan(value))
        return 1;
    if (value < 1)
        return 1;
    if (value >= 9223372036854775807.0)
        return largest;
    return static_cast<std::int64_t>(std::trunc(value));
}

std::int64_t saturated_product(std::int64_t a, std::int64_t b)
{
    // The factors passed by handle_gift_event are at least 1, so an overflow there can only be
    // upward and the largest value is the right end to stop at.
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return std::numeric_limits<std::int64_t>::max();
    return product;
}

std::string streak_key(std::int64_t group_id, const std::string& unique_id, const std::string& gift_id)
{
    // An ungrouped gift arrives with group 0: it names no streak of its own, and taken
    // as one it would run every viewer's single gifts together.
    if (group_id != 0)
        return std::to_string(group_id);
    return fmt::format("{}_{}", unique_id, gift_id);
}

void handle_gift_event(LineEngine& engine, const EventUser& user, const GiftData& gift_data)
{
    count_event_kind(engine, "gift");
    auto key = to_valid_utf8(viewer_key(user));
    mark_real_viewer(engine, key);
    game_state(engine).gifters.add(key, gifters_capacity);

    auto gift_id = std::to_string(gift_data.gift_id);
    auto repeat = repeat_of(gift_data);

    auto& session = live_session(engine);
    auto streak = streak_key(gift_data.group_id, to_valid_utf8(user.unique_id), gift_id);
    auto const* seen = session.gift_streaks.get(streak);
    // Copied out of the table before the remove or put below can touch the entry that `seen`
    // points to.
    std::int64_t previous = seen ? *seen : 0;
    // Both are at least 0 and at most the largest value, so the difference cannot overflow.
    std::int64_t delta = repeat - previous;
    // A closing event that adds nothing only ends the streak. With counts 1, 3 and a closing 3,
    // the first two events give 1 and 2 gifts and the third stops here.
    if (delta <= 0 && gift_data.repeat_end != 0) {
        session.gift_streaks.remove(streak);
        return;
    }
    // A count that did not grow, on an event that is not a closing one, still counts as one gift.
    // After 5, a new 1 gives a delta of -4, so fresh is 1 and the stored count restarts at 1.
    std::int64_t fresh = delta >= 1 ? delta : 1;
    session.gift_streaks.put(streak, repeat, gift_streaks_capacity);

    std::int64_t coins_each = gift_data.gift.diamond_count != 0 ? whole_count(gift_data.gift.diamond_count) : 1;
    auto gift_name = gift_name_of(gift_data.gift);

    auto now = now_ms();
    auto const* last_acting = session.gift_acting_times.get(streak);
    // A streak with no entry is measured from time 0 and so acts at once. The time is stored only
    // when it acts, so a long streak acts again every 8 seconds: after 10000, an event at 17999
    // does not act and one at 18000 does.
    bool acting = now - (last_acting ? *last_acting : 0) >= acting_gap_ms;
    if (acting)
        session.gift_acting_times.put(streak, now, gift_streaks_capacity);
    auto total = saturated_product(fresh, coins_each);

    auto prefix = fresh > 1 ? fmt::format("{}x ", fresh) : std::string();
    line_log(engine, "log", fmt::format("[Quà] {} gửi {}{} ({} xu)", log_safe(user.nickname), prefix, log_safe(gift_name), total));

    Json extra = Json::object();
    extra["giftName"] = gift_name;
    extra["count"] = fresh;
    extra["coins"] = total;
    broadcast_raw_event(engine, "gift", user, extra);

    if (!game_state(engine).game)
        return;
    mark_donor(game_state(engine).donors, key);

    Json argument = event_user_json(engine, user);
    argument["giftName"] = gift_name;
    argument["giftId"] = gift_id;
    argument["count"] = fresh;
    argument["repeatCount"] = repeat;
    argument["coinsEach"] = coins_each;
    argument["totalCoins"] = total;
    argument["acting"] = acting;
    argument["groupId"] = streak;
    Json args = Json::array();
    args.push_back(std::move(argument));
    // The hook's faults are logged by the host; its value is not used.
    (void)call_rules_hook(engine, "onGift", args);
}
