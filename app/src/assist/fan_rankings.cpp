#include "assist/fan_rankings.hpp"

#include "assist/assist_settings.hpp"
#include "assist/fan_book.hpp"
#include "base/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <unordered_set>

namespace {

constexpr std::int64_t day_ms = 24 * 60 * 60 * 1000;

std::string counter_key(std::string_view metric)
{
    if (metric == "diamonds")
        return "d";
    if (metric == "comments")
        return "c";
    if (metric == "likes")
        return "l";
    return "s";
}

std::optional<std::unordered_set<std::string>> period_days(std::string_view period)
{
    std::size_t count = period == "day" ? 1 : period == "week" ? 7 : period == "month" ? 30 : 0;
    if (count == 0)
        return std::nullopt;
    std::unordered_set<std::string> days;
    std::int64_t now = now_ms();
    for (std::size_t back = 0; back < count; ++back)
        days.insert(day_key(now - static_cast<std::int64_t>(back) * day_ms));
    return days;
}

double counter_of(const Json& counters, const std::string& key)
{
    const Json* value = member(counters, key);
    return value && value->is_number() ? value->get<double>() : 0.0;
}

std::optional<double> period_score(const Json& user, std::int64_t live_id, std::string_view period,
                                   const std::optional<std::unordered_set<std::string>>& days, const std::string& key)
{
    if (period == "live") {
        const Json* live = member(user, "live");
        if (!live || !live->is_object())
            return std::nullopt;
        const Json* id = member(*live, "id");
        if (!id || !id->is_number_integer() || exact_int64(id) != live_id)
            return std::nullopt;
        return counter_of(*live, key);
    }
    const Json* stored = member(user, "days");
    if (!stored || !stored->is_object())
        return std::nullopt;
    double score = 0;
    for (const auto& [day, counters] : stored->items())
        if (!days || days->contains(day))
            score += counter_of(counters, key);
    return score;
}

std::int64_t rounded_score(double score)
{
    double rounded = std::round(score);
    if (rounded >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

Json copy_or_null(const Json& user, std::string_view key)
{
    const Json* value = member(user, key);
    return value ? *value : Json();
}

std::string csv_cell(std::string_view text)
{
    std::string cell = "\"";
    for (char c : text) {
        if (c == '"')
            cell += '"';
        cell += c;
    }
    cell += '"';
    return cell;
}

std::string csv_line(const std::vector<std::string>& cells)
{
    std::string line;
    for (const auto& cell : cells) {
        if (!line.empty())
            line += ',';
        line += csv_cell(cell);
    }
    return line;
}

std::string total_text(const Json& user, const char* total)
{
    const Json* totals = member(user, "n");
    const Json* value = totals ? member(*totals, total) : nullptr;
    return value ? value->dump() : std::string("null");
}

}

std::string spreadsheet_text(std::string cell)
{
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos)
        cell.insert(cell.begin(), '\'');
    return cell;
}

Json rank_fan_users(const FanUserList& users, std::int64_t live_id, std::string_view period, std::uint64_t limit,
                    std::string_view metric)
{
    std::string key = counter_key(metric);
    auto days = period_days(period);
    // Scores and places only: a row is made for the few viewers kept, not for the
    // whole book, which is read where it lies.
    struct Ranked {
        std::int64_t score;
        std::size_t place;
    };
    std::vector<Ranked> ranked;
    for (std::size_t place = 0; place < users.size(); ++place) {
        auto score = period_score(users[place].second, live_id, period, days, key);
        if (score && *score > 0)
            ranked.push_back({ rounded_score(*score), place });
    }
    // Higher scores first; equal scores keep the book's order.
    auto before = [](const Ranked& a, const Ranked& b) { return a.score != b.score ? a.score > b.score : a.place < b.place; };
    std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), ranked.size()));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(), before);
    Json rows = Json::array();
    for (std::size_t at = 0; at < kept; ++at) {
        const auto& [user_key, user] = users[ranked[at].place];
        Json row = Json::object();
        row["key"] = user_key;
        row["name"] = copy_or_null(user, "name");
        row["avatar"] = copy_or_null(user, "avatar");
        row["score"] = ranked[at].score;
        rows.push_back(std::move(row));
    }
    Json board = Json::object();
    board["period"] = std::string(period);
    board["label"] = period_label(period);
    board["rows"] = std::move(rows);
    return board;
}

Json fan_board_rows(AssistState& state, std::string_view channel, std::string_view period, std::uint64_t limit,
                    std::string_view metric)
{
    FanBook& book = load_fan_book(state, channel);
    return rank_fan_users(book.users.entries(), book.live_id, period, limit, metric);
}

std::string fan_time_text(std::int64_t ms)
{
    std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm local {};
    if (!localtime_r(&seconds, &local))
        return {};
    char text[48];
    if (std::strftime(text, sizeof text, "%H:%M:%S %d/%m/%Y", &local) == 0)
        return {};
    return text;
}

std::string fan_ranking(std::string_view channel, std::string_view period_text)
{
    std::string period = period_text.empty() ? std::string("all") : std::string(period_text);
    std::vector<std::string> lines;
    lines.push_back(csv_line({ "Hạng", "Tên", "ID", fmt::format("Điểm ({})", period_label(period)), "Bình luận", "Tim",
                               "Quà", "Xu", "Theo dõi", "Chia sẻ", "Lần đầu", "Lần cuối" }));
    with_assist_state([&](AssistState& state) {
        Json board = fan_board_rows(state, channel, period, std::numeric_limits<std::uint64_t>::max(), "score");
        FanBook& book = load_fan_book(state, channel);
        std::size_t place = 0;
        static const Json no_user = Json::object();
        for (const auto& row : board["rows"]) {
            std::string key = row["key"].get<std::string>();
            const Json* found = book.users.find(key);
            const Json& user = found && found->is_object() ? *found : no_user;
            std::string unique_id = member_text(user, "uniqueId");
            std::int64_t first = exact_int64(member(user, "first")).value_or(0);
            std::int64_t last = exact_int64(member(user, "last")).value_or(first);
            lines.push_back(csv_line({ fmt::format("{}", ++place), spreadsheet_text(member_text(user, "name")),
                                       spreadsheet_text(unique_id.empty() ? key : unique_id), row["score"].dump(),
                                       total_text(user, "chat"), total_text(user, "like"), total_text(user, "gift"),
                                       total_text(user, "coins"), total_text(user, "follow"), total_text(user, "share"),
                                       fan_time_text(first), fan_time_text(last) }));
        }
    });
    std::string document = "\xEF\xBB\xBF";
    for (std::size_t at = 0; at < lines.size(); ++at) {
        if (at > 0)
            document += "\r\n";
        document += lines[at];
    }
    return document;
}
