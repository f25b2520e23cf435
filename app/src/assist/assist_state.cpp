#include "assist/assist_state.hpp"

#include "assist/assist_settings.hpp"
#include "base/paths.hpp"
#include "settings/settings.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

Json* FanUsers::find(const std::string& key)
{
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

const Json* FanUsers::find(const std::string& key) const
{
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

Json& FanUsers::append(const std::string& key, Json user)
{
    if (Json* existing = find(key)) {
        *existing = std::move(user);
        return *existing;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(user));
    return entries_.back().second;
}

void FanUsers::clear()
{
    entries_.clear();
    index_.clear();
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
