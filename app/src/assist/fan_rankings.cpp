/*
 * Ranks a channel's viewers by one counter over the current live, a span of days or all days, as
 * board rows or as a CSV document. There are two ways to the same order: rank_fan_users scores a
 * given list from scratch, while fan_board_rows reads a ranking kept in the book, patched for
 * changed viewers and rebuilt when the book's generation, the local day or the live has moved on.
 * Both score through period_score, leave out viewers without a positive score and break ties by
 * place in the book. The export takes its rows from the kept ranking and looks each viewer up
 * again for the other columns.
 */
#include "assist/fan_rankings.hpp"

#include "assist/assist_settings.hpp"
#include "assist/fan_book.hpp"
#include "base/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>
#include <unordered_set>

namespace {

constexpr std::int64_t day_ms = 24 * 60 * 60 * 1000;

// A metric that is not one of the three named here ranks by points.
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

// No set means no filter on days, which is what "all", "live" and unknown names get. Today is part
// of the span, so "week" is today and the six days before it.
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

// No value means the record has nothing to score, such as counters of another live; callers leave
// such a viewer out just like one at zero. With 2.5 and 4 points on two days of this week and 10
// on an older day, "week" gives 6.5 and "all" gives 16.5.
std::optional<double> period_score(const Json& user, std::int64_t live_id, std::string_view period,
                                   const std::optional<std::unordered_set<std::string>>& days, const std::string& key)
{
    if (period == "live") {
        const Json* live = member(user, "live");
        if (!live || !live->is_object())
            return std::nullopt;
        const Json* id = member(*live, "id");
        // The counters stay in the record after their live is over, so they count only while their
        // id is the one asked for.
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

// Halves go away from zero, so 2.5 becomes 3. The ends are clamped before the cast, which is
// undefined for a double out of range.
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

Json ranking_row(const std::string& key, const Json& user, std::int64_t score)
{
    Json row = Json::object();
    row["key"] = key;
    row["name"] = copy_or_null(user, "name");
    row["avatar"] = copy_or_null(user, "avatar");
    row["score"] = score;
    return row;
}

Json ranking_board(std::string_view period, Json rows)
{
    Json board = Json::object();
    board["period"] = std::string(period);
    board["label"] = period_label(period);
    board["rows"] = std::move(rows);
    return board;
}

// Quotes are put round the whole text and a quote inside is doubled, so commas, line breaks and
// quotes in a viewer's name stay within one cell.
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
        // A written cell has at least its two quotes, so the line is empty only before the first
        // cell, even when that cell's text is empty.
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
    // Only the first character matters: "=1+1" becomes "'=1+1", while "a=1" is left alone.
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
        // The test is on the score before rounding, so a viewer with 0.4 points is ranked and
        // shown with 0.
        if (score && *score > 0)
            ranked.push_back({ rounded_score(*score), place });
    }
    // Higher scores first; equal scores keep the book's order.
    auto before = [](const Ranked& a, const Ranked& b) { return a.score != b.score ? a.score > b.score : a.place < b.place; };
    // A limit of 0 is taken as 1, and a limit beyond the ranked viewers as their number: 5 asked
    // with 3 ranked keeps 3.
    std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), ranked.size()));
    // Only the kept front part is put in order, which is cheaper than a full sort when a board
    // shows a few rows of a large book.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(), before);
    Json rows = Json::array();
    for (std::size_t at = 0; at < kept; ++at) {
        const auto& [user_key, user] = users[ranked[at].place];
        rows.push_back(ranking_row(user_key, user, ranked[at].score));
    }
    return ranking_board(period, std::move(rows));
}

namespace {

// Periods that sum the same counters share one kept ranking: every name that is
// not a known period counts all days, as "all" does.
std::string period_kind(std::string_view period)
{
    if (period == "live" || period == "day" || period == "week" || period == "month")
        return std::string(period);
    return "all";
}

// Takes one viewer out of the ranking and puts it back with its present score. `score_at` must
// hold exactly the score under which the viewer stands in `order`, since the old entry is found by
// that pair; change the two together or stale entries stay behind.
void place_viewer(KeptRanking& kept, const FanUsers& users, std::size_t place, std::string_view kind,
                  const std::optional<std::unordered_set<std::string>>& days, const std::string& key, std::int64_t live_id)
{
    // Viewers added to the book since the ranking was built have places beyond its end.
    if (kept.score_at.size() <= place)
        kept.score_at.resize(users.size());
    auto& held = kept.score_at[place];
    if (held)
        kept.order.erase({ -*held, place });
    held.reset();
    auto score = period_score(users.entries()[place].second, live_id, kind, days, key);
    if (score && *score > 0) {
        // Negated (it is not below zero here), so that the set's order is highest first.
        held = rounded_score(*score);
        // The place as second part settles ties: 50 points at places 3 and 1 and 70 at place 8 are
        // held as (-70, 8), (-50, 1), (-50, 3).
        kept.order.insert({ -*held, place });
    }
}

// Brings the book's kept rankings up to the viewers changed since the last look,
// and the one asked for up to today and the book's live, whole when that moved on.
KeptRanking& kept_ranking(FanBook& book, std::string_view kind, const std::string& key)
{
    // The changes are taken once for all rankings, so they have to be applied to the others here
    // as well, not just to the one asked for.
    auto changed = book.users.take_changed();
    for (auto& [which, kept] : book.rankings) {
        // Places from another generation cannot be matched with the changed ones; such a ranking
        // is rebuilt when it is next asked for.
        if (kept.generation != book.users.generation())
            continue;
        auto days = period_days(which.first);
        for (std::size_t place : changed)
            place_viewer(kept, book.users, place, which.first, days, which.second, kept.live_id);
    }
    KeptRanking& kept = book.rankings[{ std::string(kind), key }];
    auto days = period_days(kind);
    // Day and live are kept only where the score depends on them: "all" and "live" have an empty
    // day and are not rebuilt at midnight, and the others have live id 0 and are not rebuilt when
    // a new live starts.
    std::string today = days ? day_key(now_ms()) : std::string();
    std::int64_t live_id = kind == "live" ? book.live_id : 0;
    if (kept.generation != book.users.generation() || kept.today != today || kept.live_id != live_id) {
        kept = KeptRanking {};
        kept.generation = book.users.generation();
        kept.today = today;
        kept.live_id = live_id;
        kept.score_at.resize(book.users.size());
        // Runs over all viewers, the costly case; while generation, day and live stay the same,
        // only changed viewers are scored again.
        for (std::size_t place = 0; place < book.users.size(); ++place)
            place_viewer(kept, book.users, place, kind, days, key, kept.live_id);
    }
    return kept;
}

}

Json fan_board_rows(AssistState& state, std::string_view channel, std::string_view period, std::uint64_t limit,
                    std::string_view metric)
{
    FanBook& book = load_fan_book(state, channel);
    const KeptRanking& kept = kept_ranking(book, period_kind(period), counter_key(metric));
    std::uint64_t wanted = std::max<std::uint64_t>(limit, 1);
    Json rows = Json::array();
    for (auto at = kept.order.begin(); at != kept.order.end() && rows.size() < wanted; ++at) {
        const auto& [user_key, user] = book.users.entries()[at->second];
        // The score is there for any place found in `order`, because place_viewer sets both or
        // neither.
        rows.push_back(ranking_row(user_key, user, *kept.score_at[at->second]));
    }
    return ranking_board(period, std::move(rows));
}

std::string fan_time_text(std::int64_t ms)
{
    // Division cuts toward zero, so times before 1970 need one second less to round down: -1500
    // gives -1, then -2.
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
        // The largest limit lets all ranked viewers through, and the work stays inside one hold of
        // the lock so that rows and records agree.
        Json board = fan_board_rows(state, channel, period, std::numeric_limits<std::uint64_t>::max(), "score");
        FanBook& book = load_fan_book(state, channel);
        std::size_t place = 0;
        static const Json no_user = Json::object();
        for (const auto& row : board["rows"]) {
            std::string key = row["key"].get<std::string>();
            // A row carries just key, name, avatar and score, so the totals and times come from
            // the record.
            const Json* found = std::as_const(book.users).find(key);
            const Json& user = found && found->is_object() ? *found : no_user;
            std::string unique_id = member_text(user, "uniqueId");
            std::int64_t first = exact_int64(member(user, "first")).value_or(0);
            // A record without a last time shows its first time in both columns.
            std::int64_t last = exact_int64(member(user, "last")).value_or(first);
            lines.push_back(csv_line({ fmt::format("{}", ++place), spreadsheet_text(member_text(user, "name")),
                                       spreadsheet_text(unique_id.empty() ? key : unique_id), row["score"].dump(),
                                       total_text(user, "chat"), total_text(user, "like"), total_text(user, "gift"),
                                       total_text(user, "coins"), total_text(user, "follow"), total_text(user, "share"),
                                       fan_time_text(first), fan_time_text(last) }));
        }
    });
    // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding, without which
    // Vietnamese letters may be garbled.
    std::string document = "\xEF\xBB\xBF";
    for (std::size_t at = 0; at < lines.size(); ++at) {
        // Line ends go between lines, so the document does not finish with an empty one.
        if (at > 0)
            document += "\r\n";
        document += lines[at];
    }
    return document;
}
