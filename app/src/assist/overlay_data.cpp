/*
 * Builds the JSON a top-fan board is drawn from, for the channel of one line. Under the state lock
 * it copies the settings and asks for one ranking per configured period; the rest is put together
 * from that copy after the lock is released, so settings and rankings are of the same moment.
 * Settings that are missing go out as null, while mode, metric, periods and row count have
 * defaults.
 */
#include "assist/overlay_data.hpp"

#include "assist/assist_settings.hpp"
#include "assist/fan_book.hpp"
#include "assist/fan_rankings.hpp"

namespace {

Json copy_of(const Json& fan, const char* key)
{
    const Json* value = member(fan, key);
    return value ? *value : Json();
}

// Order and repeats are kept as configured, and entries that are not strings are dropped. If
// nothing is left, the board shows the current live.
std::vector<std::string> board_periods(const Json& fan)
{
    std::vector<std::string> periods;
    if (const Json* listed = member(fan, "periods"); listed && listed->is_array())
        for (const auto& item : *listed)
            if (item.is_string())
                periods.push_back(item.get<std::string>());
    if (periods.empty())
        periods.push_back("live");
    return periods;
}

// The JSON library stores parsed non-negative integers as unsigned, but a number set from signed
// code is not, hence the second test. Negative, fractional or missing values give 5; a 0 passes
// and the ranking turns it into one row.
std::uint64_t board_top(const Json& fan)
{
    const Json* top = member(fan, "top");
    if (top && top->is_number_unsigned())
        return top->get<std::uint64_t>();
    if (top && top->is_number_integer() && top->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(top->get<std::int64_t>());
    return 5;
}

// A position saved for the mode wins, then the one saved for "board"; null means none is set.
Json board_position(const Json& fan, const std::string& mode)
{
    const Json* pos = member(fan, "pos");
    if (!pos || !pos->is_object())
        return nullptr;
    if (const Json* chosen = member(*pos, mode))
        return *chosen;
    if (const Json* board = member(*pos, "board"))
        return *board;
    return nullptr;
}

}

Json build_overlay_data(const Json& line_item)
{
    std::string channel = member_text(line_item, "channel");
    Json settings;
    Json boards = Json::array();
    std::string metric = "score";
    std::string mode = "board";
    // The rankings read the book where it lies, under the lock, and copy only
    // the rows they keep: every window asks every second, and a book of many
    // thousand viewers copied whole each time cost a tenth of a second and more.
    with_assist_state([&](AssistState& state) {
        settings = state.settings;
        // Gives the reference below something that outlives the statement when there are no fan
        // settings.
        static const Json none;
        const Json* fan_value = member(settings, "fan");
        const Json& fan = fan_value ? *fan_value : none;
        if (member(fan, "metric") && member(fan, "metric")->is_string())
            metric = member_text(fan, "metric");
        // The type is tested first so that a value that is no string leaves the default in place.
        if (member(fan, "mode") && member(fan, "mode")->is_string())
            mode = member_text(fan, "mode");
        std::uint64_t top = board_top(fan);
        for (const auto& period : board_periods(fan))
            boards.push_back(fan_board_rows(state, channel, period, top, metric));
    });
    const Json* fan_value = member(settings, "fan");
    Json fan = fan_value ? *fan_value : Json();

    Json out = Json::object();
    out["on"] = copy_of(fan, "on");
    out["mode"] = mode;
    out["style"] = copy_of(fan, "style");
    out["title"] = copy_of(fan, "title");
    out["avatar"] = copy_of(fan, "avatar");
    out["score"] = copy_of(fan, "score");
    out["metric"] = metric;
    out["tickerSpeed"] = copy_of(fan, "tickerSpeed");
    out["pos"] = board_position(fan, mode);
    out["rotateSec"] = copy_of(fan, "rotateSec");
    out["boards"] = std::move(boards);
    Json data = Json::object();
    data["safe"] = copy_of(settings, "safe");
    data["fan"] = std::move(out);
    return data;
}
