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

const Json* member(const Json& object, const char* name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Truthy as a script's logical or sees it: a number that is 0 or not a number is falsy.
bool truthy(const Json* value)
{
    if (!value)
        return false;
    if (value->is_number())
        return json_truthy(*value) && !std::isnan(value->get<double>());
    return json_truthy(*value);
}

const Json* first_truthy(std::initializer_list<const Json*> values)
{
    for (auto const* value : values)
        if (truthy(value))
            return value;
    return nullptr;
}

} // namespace

std::int64_t whole_count(double value)
{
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
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return std::numeric_limits<std::int64_t>::max();
    return product;
}

std::string streak_key(const Json& gift_data, const std::string& unique_id, const std::string& gift_id)
{
    // An ungrouped gift arrives with group "0": it names no streak of its own, and taken
    // as one it would run every viewer's single gifts together.
    if (auto const* group = member(gift_data, "groupId"); truthy(group)) {
        auto text = json_to_text(*group);
        if (text != "0")
            return text;
    }
    return fmt::format("{}_{}", unique_id, gift_id);
}

void handle_gift_event(LineEngine& engine, const EventUser& user, const Json& gift_data)
{
    count_event_kind(engine, "gift");
    auto key = to_valid_utf8(viewer_key(user));
    mark_real_viewer(engine, key);
    game_state(engine).gifters.add(key, gifters_capacity);

    Json gift = Json::object();
    if (auto const* inner = member(gift_data, "gift"); truthy(inner))
        gift = *inner;
    std::string gift_id = "rose";
    if (auto const* id = first_truthy({ member(gift_data, "giftId"), member(gift, "id") }))
        gift_id = json_to_text(*id);

    std::int64_t repeat = 1;
    if (auto const* count = first_truthy({ member(gift_data, "repeatCount"), member(gift_data, "comboCount") }))
        repeat = whole_count(json_to_f64(*count));

    auto& session = live_session(engine);
    auto streak = streak_key(gift_data, to_valid_utf8(user.unique_id), gift_id);
    auto const* seen = session.gift_streaks.get(streak);
    std::int64_t previous = seen ? *seen : 0;
    // Both are at least 0 and at most the largest value, so the difference cannot overflow.
    std::int64_t delta = repeat - previous;
    if (delta <= 0 && truthy(member(gift_data, "repeatEnd"))) {
        session.gift_streaks.remove(streak);
        return;
    }
    std::int64_t fresh = delta >= 1 ? delta : 1;
    session.gift_streaks.put(streak, repeat, gift_streaks_capacity);

    std::int64_t coins_each = 1;
    if (auto const* value = first_truthy({ member(gift, "diamondCount"), member(gift_data, "diamondCount") }))
        coins_each = whole_count(json_to_f64(*value));
    std::string gift_name = "Rose";
    if (auto const* name = first_truthy({ member(gift, "name"), member(gift_data, "giftName"), member(gift, "describe") }))
        gift_name = json_to_text(*name);

    auto now = now_ms();
    auto const* last_acting = session.gift_acting_times.get(streak);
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
    (void)call_rules_hook(engine, "onGift", args);
}
