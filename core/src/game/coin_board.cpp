#include "game/coin_board.hpp"

#include "game/config_schema.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

// A score is a number that the board can write and read back: a credit past the largest
// double (Infinity, or two of 1e308) holds the score there instead of making it
// infinite, which would be written as null and read back as 0, losing the coins.
double held_score(double score)
{
    return std::min(score, std::numeric_limits<double>::max());
}

} // namespace

bool CoinBoard::RankOrder::operator()(const Rank& left, const Rank& right) const
{
    // Scores never hold NaN (credits add at least 1, a saved NaN reads as 0), so this
    // is a strict order, as a set needs.
    if (left.score > right.score)
        return true;
    if (right.score > left.score)
        return false;
    if (left.at != right.at)
        return left.at < right.at;
    return left.position < right.position;
}

CoinBoard::Rank CoinBoard::rank_at(std::size_t position) const
{
    auto const& entry = entries_[position];
    return { entry.score, entry.at, position };
}

void CoinBoard::append(CoinBoardEntry entry)
{
    auto position = entries_.size();
    index_.emplace(entry.key, position);
    entries_.push_back(std::move(entry));
    ranking_.insert(rank_at(position));
}

std::size_t CoinBoard::position_for(const std::string& key, std::string_view name, std::int64_t now)
{
    if (auto found = index_.find(key); found != index_.end()) {
        ranking_.erase(rank_at(found->second)); // its rank is about to change
        return found->second;
    }
    index_.emplace(key, entries_.size());
    entries_.push_back({ key, std::string(name), "", 0, now });
    return entries_.size() - 1;
}

void CoinBoard::add(std::string_view key, std::string_view name, std::string_view avatar, double coins, std::int64_t now)
{
    auto board_key = first_characters(key.empty() ? name : key, board_key_length);
    auto position = position_for(board_key, name, now);
    auto& entry = entries_[position];
    if (!name.empty())
        entry.name = name;
    if (!avatar.empty())
        entry.avatar = avatar;
    entry.score = held_score(entry.score + std::max(1.0, std::round(coins))); // NaN gives 1
    entry.at = now;
    ranking_.insert(rank_at(position));
}

void CoinBoard::clear()
{
    entries_.clear();
    index_.clear();
    ranking_.clear();
}

const CoinBoardEntry* CoinBoard::find(std::string_view key) const
{
    auto found = index_.find(std::string(key));
    return found == index_.end() ? nullptr : &entries_[found->second];
}

Json CoinBoard::top_json(std::size_t count) const
{
    Json listed = Json::array();
    for (auto rank = ranking_.begin(); rank != ranking_.end() && listed.size() < count; ++rank)
        listed.push_back(listed_entry(entries_[rank->position]));
    return listed;
}

void CoinBoard::append_saved_json(std::string& out) const
{
    // Written straight out: the keys are unique already, and building the object first
    // looked every key up among those before it.
    out += '{';
    bool first = true;
    for (auto const& entry : entries_) {
        if (!first)
            out += ',';
        first = false;
        json_append_string(out, entry.key);
        out += ":{\"key\":";
        json_append_string(out, entry.key);
        out += ",\"name\":";
        json_append_string(out, entry.name);
        out += ",\"avatar\":";
        json_append_string(out, entry.avatar);
        out += ",\"score\":";
        json_append(out, json_number_from_f64(entry.score));
        out += ",\"at\":";
        json_append(out, Json(entry.at));
        out += '}';
    }
    out += '}';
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
            entry.score = score > 0 ? held_score(score) : 0;
            entry.at = value.contains("at") ? saved_time(value["at"]) : 0;
        }
        read.append(std::move(entry));
    }
    return read;
}

void mark_donor(Json& donors, std::string_view key)
{
    if (key.empty())
        return;
    if (!donors.is_object())
        donors = Json::object();
    auto next_count = [](const Json& previous) {
        double count = json_to_f64(previous);
        if (std::isnan(count))
            count = 0;
        constexpr double largest = 9.2e18;
        return Json(static_cast<std::int64_t>(std::clamp(std::trunc(count + 1), -largest, largest)));
    };
    // Found through the object's index; dropping the first member moves none of the others.
    auto& members = donors.get_ref<Json::object_t&>();
    if (auto found = members.find(key); found != members.end()) {
        found->second = next_count(found->second);
        return;
    }
    // Every gift of a new viewer adds a key; the oldest go first past the bound.
    if (members.size() >= donors_capacity)
        members.erase(members.begin());
    members.try_emplace(std::string(key), next_count(Json()));
}
