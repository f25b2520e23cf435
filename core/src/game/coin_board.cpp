#include "game/coin_board.hpp"

#include "game/config_schema.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

Json listed_entry(const CoinBoardEntry& entry)
{
    Json listed = Json::object();
    reserve_json_members(listed, 5);
    listed["key"] = entry.key;
    listed["name"] = entry.name;
    listed["avatar"] = entry.avatar;
    listed["score"] = json_number_from_f64(entry.score);
    listed["at"] = entry.at;
    return listed;
}

std::int64_t saved_time(const Json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return 0;
}

} // namespace

CoinBoardEntry& CoinBoard::entry_for(const std::string& key, std::string_view name, std::int64_t now)
{
    if (auto found = index_.find(key); found != index_.end())
        return entries_[found->second];
    index_.emplace(key, entries_.size());
    entries_.push_back({ key, std::string(name), "", 0, now });
    return entries_.back();
}

void CoinBoard::add(std::string_view key, std::string_view name, std::string_view avatar, double coins, std::int64_t now)
{
    auto board_key = first_characters(key.empty() ? name : key, board_key_length);
    auto& entry = entry_for(board_key, name, now);
    if (!name.empty())
        entry.name = name;
    if (!avatar.empty())
        entry.avatar = avatar;
    entry.score += std::max(1.0, std::round(coins)); // NaN gives 1
    entry.at = now;
}

void CoinBoard::clear()
{
    entries_.clear();
    index_.clear();
}

const CoinBoardEntry* CoinBoard::find(std::string_view key) const
{
    auto found = index_.find(std::string(key));
    return found == index_.end() ? nullptr : &entries_[found->second];
}

Json CoinBoard::top_json(std::size_t count) const
{
    std::vector<std::size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    count = std::min(count, order.size());
    // The position breaks ties, so the partial sort is as stable as a full one.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(), [&](std::size_t a, std::size_t b) {
        auto const& left = entries_[a];
        auto const& right = entries_[b];
        if (left.score > right.score)
            return true;
        if (right.score > left.score)
            return false;
        if (left.at != right.at)
            return left.at < right.at;
        return a < b;
    });
    Json listed = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        listed.push_back(listed_entry(entries_[order[i]]));
    return listed;
}

Json CoinBoard::saved_json() const
{
    Json board = Json::object();
    for (auto const& entry : entries_)
        board[entry.key] = listed_entry(entry);
    return board;
}

CoinBoard CoinBoard::from_saved(const Json& board)
{
    CoinBoard read;
    if (!board.is_object())
        return read;
    for (auto const& [key, value] : board.items()) {
        CoinBoardEntry entry;
        entry.key = key;
        if (value.is_object()) {
            entry.name = json_to_text(value.contains("name") ? value["name"] : Json());
            entry.avatar = json_to_text(value.contains("avatar") ? value["avatar"] : Json());
            double score = json_to_f64(value.contains("score") ? value["score"] : Json());
            entry.score = score > 0 ? score : 0;
            entry.at = value.contains("at") ? saved_time(value["at"]) : 0;
        }
        read.index_.emplace(entry.key, read.entries_.size());
        read.entries_.push_back(std::move(entry));
    }
    return read;
}

void mark_donor(Json& donors, std::string_view key)
{
    if (key.empty())
        return;
    if (!donors.is_object())
        donors = Json::object();
    std::string name(key);
    bool known = donors.contains(name);
    // Every gift of a new viewer adds a key; the oldest go first past the bound.
    if (!known && donors.size() >= donors_capacity)
        donors.erase(donors.begin());
    double previous = known ? json_to_f64(donors[name]) : 0;
    if (std::isnan(previous))
        previous = 0;
    double next = std::trunc(previous + 1);
    constexpr double largest = 9.2e18;
    donors[name] = static_cast<std::int64_t>(std::clamp(next, -largest, largest));
}
