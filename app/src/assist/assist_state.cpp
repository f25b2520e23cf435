/*
 * Holds the assistant's shared state and the viewer table used by its books. The state is created
 * on first use, with the lock held, from the stored settings. The viewer table keeps entries in a
 * vector in order of arrival, with an index from key to place. Every path that hands out a record
 * for change notes its place, and take_changed collects those places for the rankings.
 */
#include "assist/assist_state.hpp"

#include "assist/assist_settings.hpp"
#include "base/paths.hpp"
#include "settings/settings.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace {

// Starts at 1, so the 0 in a fresh KeptRanking matches no table. The counter is atomic because
// tables can be made on different threads.
std::uint64_t next_generation()
{
    static std::atomic<std::uint64_t> last { 0 };
    return ++last;
}

}

FanUsers::FanUsers()
    : generation_(next_generation())
{
}

// The flag for each place keeps it from entering the list twice: marking 3, 3, 1 leaves the list
// 3, 1.
void FanUsers::mark(std::size_t place)
{
    if (marked_.size() <= place)
        marked_.resize(place + 1, false);
    if (!marked_[place]) {
        marked_[place] = true;
        changed_.push_back(place);
    }
}

std::vector<std::size_t> FanUsers::take_changed()
{
    for (std::size_t place : changed_)
        marked_[place] = false;
    return std::exchange(changed_, {});
}

// The place is marked on lookup, whether or not the caller then changes the record. Use the const
// overload for mere reading. The pointer is invalid once an append makes the vector grow.
Json* FanUsers::find(const std::string& key)
{
    auto found = index_.find(key);
    if (found == index_.end())
        return nullptr;
    mark(found->second);
    return &entries_[found->second].second;
}

const Json* FanUsers::find(const std::string& key) const
{
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

// A known key keeps its place and only its record is replaced, so the order of arrival stands.
Json& FanUsers::append(const std::string& key, Json user)
{
    if (Json* existing = find(key)) {
        *existing = std::move(user);
        return *existing;
    }
    // The index entry is made before the push, when the current size is still the place the new
    // record will take.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(user));
    mark(entries_.size() - 1);
    return entries_.back().second;
}

void FanUsers::clear()
{
    entries_.clear();
    index_.clear();
    changed_.clear();
    marked_.clear();
    generation_ = next_generation();
}

Json FanUsers::to_json() const
{
    Json users = Json::object();
    for (const auto& [key, user] : entries_)
        users[key] = user;
    return users;
}

FanUsers FanUsers::from_json(const Json& users)
{
    FanUsers table;
    if (!users.is_object())
        return table;
    for (const auto& [key, user] : users.items())
        table.append(key, user);
    return table;
}

namespace {

std::optional<AssistState>& stored_state()
{
    static std::optional<AssistState> state;
    return state;
}

// Runs while assist_lock() is held, so nothing called from here may take that lock again.
AssistState create_assist_state()
{
    AssistState state;
    state.settings = settings_from_stored(settings_get("assist"));
    std::error_code ignored;
    std::filesystem::create_directories(data_dir() / "fans", ignored);
    return state;
}

}

std::mutex& assist_lock()
{
    static std::mutex lock;
    return lock;
}

AssistState& assist_state_locked()
{
    auto& state = stored_state();
    if (!state)
        state.emplace(create_assist_state());
    return *state;
}

void reset_assist_state_for_tests()
{
    std::lock_guard guard(assist_lock());
    stored_state().reset();
}
