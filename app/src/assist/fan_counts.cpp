/*
 * Counts one live event into its channel's book. An event's time first moves the book's clock and
 * may open a new live; then the viewer's record is found or created, put in order, and given fresh
 * live counters if its own belong to another live. The event type raises the lifetime totals in
 * `n` and, within the limits remembered in `t`, yields amounts that are added alike to the local
 * day's counters and to the live's. Settings, book and record are read and changed in place, so
 * the state lock must be held for the whole call.
 */
#include "assist/fan_counts.hpp"

#include "assist/assist_settings.hpp"
#include "assist/fan_book.hpp"
#include "base/files.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace {

// The test against this is strict: a silence of exactly two hours still belongs to the same live.
constexpr std::int64_t new_live_gap_ms = 7'200'000;
constexpr std::int64_t comment_gap_ms = 3000;
constexpr std::int64_t shares_per_day = 5;

double number_or_zero(const Json* value)
{
    return value && value->is_number() ? value->get<double>() : 0.0;
}

// Casting a NaN or an out-of-range double to an integer is undefined, so those cases are settled
// first. The bound is 2^63, which a double holds exactly, while the largest signed value, one
// less, it cannot. Fractions are cut toward zero: 2.9 gives 2.
std::int64_t to_int64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    // Two numbers overflow only when they share a sign, so the sign of `b` alone tells which end
    // to stop at.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

Json fresh_live(std::int64_t live_id)
{
    Json live = Json::object();
    live["id"] = live_id;
    for (const char* counter : { "s", "d", "l", "c" })
        live[counter] = 0;
    return live;
}

Json new_user(const Json& event, std::int64_t at, std::int64_t live_id)
{
    Json user = Json::object();
    const Json* name = member(event, "name");
    const Json* unique_id = member(event, "uniqueId");
    user["name"] = name ? *name : Json();
    user["uniqueId"] = unique_id ? *unique_id : Json();
    user["avatar"] = "";
    user["first"] = at;
    user["days"] = Json::object();
    user["live"] = fresh_live(live_id);
    Json totals = Json::object();
    for (const char* total : { "chat", "like", "gift", "coins", "follow", "share" })
        totals[total] = 0;
    user["n"] = totals;
    user["t"] = Json::object();
    return user;
}

// What one event earns: points by the rules in `s`, coins in `d`, likes in `l` and comments in
// `c`. All zero means a limit or a zero rule left nothing to add.
struct Amounts {
    double s = 0, d = 0, l = 0, c = 0;
    bool any() const { return s != 0 || d != 0 || l != 0 || c != 0 || std::isnan(s) || std::isnan(d); }
};

// The totals always grow; the limit marks in `t` decide whether the event earns.
Amounts count_by_type(const std::string& type, Json& user, const Json& event, const Json& rules, std::int64_t at,
                      const std::string& day)
{
    Amounts amounts;
    Json& marks = user["t"];
    if (type == "chat") {
        add_to_total(user, "chat", 1);
        std::int64_t previous = exact_int64(member(marks, "chat")).value_or(0);
        if (previous < 0)
            previous = 0;
        // A refused comment leaves the mark where it was, so a steady writer still earns. With the
        // mark at 10000, a comment at 12000 earns nothing and one at 13000 does, as 3000 is not
        // below the gap. A comment timed before the mark is refused too.
        if (previous != 0 && at - previous < comment_gap_ms)
            return amounts;
        marks["chat"] = at;
        amounts.s = number_or_zero(member(rules, "comment"));
        amounts.c = 1;
    } else if (type == "like") {
        double count = number_or_zero(member(event, "count"));
        // An event with no count, or one below 1, still stands for one like.
        double likes = count > 1 ? count : 1;
        add_to_total(user, "like", likes);
        amounts.s = number_or_zero(member(rules, "like")) * likes;
        amounts.l = likes;
    } else if (type == "gift") {
        double coins = number_or_zero(member(event, "coins"));
        add_to_total(user, "gift", 1);
        add_to_total(user, "coins", coins);
        amounts.s = number_or_zero(member(rules, "gift")) * coins;
        amounts.d = coins;
    } else if (type == "follow") {
        add_to_total(user, "follow", 1);
        const Json* followed = member(marks, "follow");
        // The mark is the day that last earned, so a second follow on that day raises the total
        // but gives no points.
        if (followed && followed->is_string() && followed->get<std::string>() == day)
            return amounts;
        marks["follow"] = day;
        amounts.s = number_or_zero(member(rules, "follow"));
    } else if (type == "share") {
        add_to_total(user, "share", 1);
        std::int64_t counted = 0;
        const Json* share_day = member(marks, "shareDay");
        // The stored number belongs to its own day; on another day counting starts from zero
        // again.
        if (share_day && share_day->is_string() && share_day->get<std::string>() == day) {
            counted = exact_int64(member(marks, "shareN")).value_or(0);
            if (counted < 0)
                counted = 0;
        }
        // With 4 already counted, a share earns and stores 5; the next one that day stops here,
        // its total already raised.
        if (counted >= shares_per_day)
            return amounts;
        marks["shareDay"] = day;
        marks["shareN"] = counted + 1;
        amounts.s = number_or_zero(member(rules, "share"));
    }
    return amounts;
}

void add_amounts(Json& counters, const Amounts& amounts)
{
    const std::array<std::pair<const char*, double>, 4> pairs { {
        { "s", amounts.s }, { "d", amounts.d }, { "l", amounts.l }, { "c", amounts.c } } };
    // A missing or non-numeric counter starts from zero. The sum is rounded at each addition, so
    // small binary errors in fractional points do not pile up.
    for (const auto& [name, amount] : pairs)
        counters[name] = round_to_tenth(number_or_zero(member(counters, name)) + amount);
}

bool is_counted_type(const std::string& type)
{
    return type == "chat" || type == "like" || type == "gift" || type == "follow" || type == "share";
}

}

void add_to_total(Json& user, std::string_view total, double amount)
{
    Json& totals = user["n"];
    if (!totals.is_object())
        totals = Json::object();
    const Json* value = member(totals, total);
    std::int64_t old = 0;
    // Whole numbers are read as integers because a double loses exactness above 2^53; a fraction
    // or a number too large goes through the clamped conversion.
    if (value && value->is_number())
        old = exact_int64(value).value_or(to_int64(value->get<double>()));
    totals[std::string(total)] = saturating_add(old, to_int64(amount));
}

bool record_fan_event(const FanEventArgs& args, AssistState& state)
{
    const Json* fan = member(state.settings, "fan");
    Json rules = fan ? (member(*fan, "rules") ? *member(*fan, "rules") : Json()) : Json();
    const Json* reader = member(state.settings, "reader");
    bool reader_on = reader && member_is_true(*reader, "on");

    FanBook& book = load_fan_book(state, args.channel);
    std::int64_t at = exact_int64(member(args.event, "at")).value_or(now_ms());
    // Must run before `last_at` is overwritten. It also comes before the type test, so events that
    // are not counted keep a live going too.
    if (book.last_at > 0 && at - book.last_at > new_live_gap_ms)
        book.live_id += 1;
    book.last_at = at;

    std::string type = member_text(args.event, "type");
    if (!is_counted_type(type))
        return reader_on;

    Json* found = book.users.find(args.key);
    Json& user = found ? *found : book.users.append(args.key, new_user(args.event, at, book.live_id));
    // A hand-edited record that is no object is started afresh rather than stop the count.
    if (!user.is_object())
        user = new_user(args.event, at, book.live_id);
    if (std::string name = member_text(args.event, "name"); !name.empty())
        user["name"] = name;
    if (std::string avatar = member_text(args.event, "avatar"); !avatar.empty())
        user["avatar"] = avatar;
    user["last"] = at;
    if (!user["t"].is_object())
        user["t"] = Json::object();
    const Json* live = member(user, "live");
    const Json* live_id = live ? member(*live, "id") : nullptr;
    // Live counters are renewed when the viewer next acts, which spares a walk over the whole book
    // when a live begins. Until then the old id shows that they are out of date.
    if (!live_id || exact_int64(live_id) != book.live_id || !live_id->is_number_integer())
        user["live"] = fresh_live(book.live_id);

    std::string day = day_key(at);
    Amounts amounts = count_by_type(type, user, args.event, rules, at, day);
    if (amounts.any()) {
        Json& days = user["days"];
        if (!days.is_object())
            days = Json::object();
        // Indexing a day not yet there inserts a null, which is no object and so becomes a set of
        // counters here.
        if (!days[day].is_object())
            days[day] = empty_counters();
        add_amounts(days[day], amounts);
        add_amounts(user["live"], amounts);
        mark_fan_book_changed(state, book);
    }
    return reader_on;
}
