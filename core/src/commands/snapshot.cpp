#include "commands/snapshot.hpp"

#include "commands/commands_wiring.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_tables.hpp"
#include "script/line_wiring.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

Json line_member(LineEngine& engine)
{
    Json line = Json::object();
    line["id"] = engine.id;
    line["port"] = engine.port;
    return line;
}

Json shown_settings(LineEngine& engine)
{
    Json settings = Json::object();
    settings["ttsEnabled"] = core_setting(engine, "ttsEnabled");
    auto engine_name = core_setting_text(engine, "ttsEngine");
    settings["ttsEngine"] = engine_name == "vieneu" || engine_name == "omni" ? engine_name : std::string("google");
    settings["ttsVoice"] = core_setting(engine, "ttsVoice");
    settings["autoSim"] = core_setting(engine, "autoSim");
    settings["output"] = core_setting(engine, "output");
    settings["commentLimitSec"] = core_setting(engine, "commentLimitSec");
    settings["commentLimitGifterSec"] = core_setting(engine, "commentLimitGifterSec");
    return settings;
}

inline constexpr std::size_t snapshot_recent_events = 15;
inline constexpr std::string_view recent_events_member = "recentEvents";

Json newest_events(LineEngine& engine)
{
    auto const& recent = game_state(engine).recent_events;
    Json newest = Json::array();
    if (recent.is_array())
        for (std::size_t i = 0; i < recent.size() && i < snapshot_recent_events; ++i)
            newest.push_back(recent[i]);
    return newest;
}

// Equal down to the kind of each value: 0 and 0.0 compare equal as JSON but are written apart.
bool same_json(const Json& a, const Json& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::array:
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json);
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        auto left = a.items();
        auto right = b.items();
        for (auto i = left.begin(), j = right.begin(); i != left.end(); ++i, ++j)
            if (i.key() != j.key() || !same_json(i.value(), j.value()))
                return false;
        return true;
    }
    case Json::value_t::number_float:
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
        return a == b;
    }
}

struct KeptEntry {
    Json entry;
    std::string text;
    bool taken = false; // moved on to the next list; what is left of it says nothing
};

// The entries of the last snapshot text on this thread, with their texts. An entry is
// reused only when it equals the one now in the list, so a list replaced or changed in
// place (a restored state, an edit) is written afresh.
thread_local std::vector<KeptEntry> kept_entries;

std::string newest_events_text(LineEngine& engine)
{
    auto const& recent = game_state(engine).recent_events;
    std::vector<KeptEntry> now_kept;
    std::string text = "[";
    // A new event moves the others one place on, so the next kept entry is looked at first.
    std::size_t next = 0;
    auto find_kept = [&](const Json& entry) {
        auto fits = [&](const KeptEntry& kept) { return !kept.taken && same_json(kept.entry, entry); };
        if (next < kept_entries.size() && fits(kept_entries[next]))
            return kept_entries.begin() + static_cast<std::ptrdiff_t>(next);
        return std::ranges::find_if(kept_entries, fits);
    };
    if (recent.is_array())
        for (std::size_t i = 0; i < recent.size() && i < snapshot_recent_events; ++i) {
            auto const& entry = recent[i];
            auto found = find_kept(entry);
            if (found != kept_entries.end()) {
                next = static_cast<std::size_t>(found - kept_entries.begin()) + 1;
                now_kept.push_back({ std::move(found->entry), std::move(found->text) });
                found->taken = true;
            } else {
                now_kept.push_back({ entry, json_dump(entry) });
            }
            if (i > 0)
                text += ',';
            text += now_kept.back().text;
        }
    text += ']';
    kept_entries = std::move(now_kept);
    return text;
}

// Marks where the newest events go in a snapshot that is to become text; nothing a
// rules hook gives can be one, so a hook's own recentEvents replaces it as it should.
Json events_placeholder()
{
    return Json(Json::value_t::discarded);
}

Json snapshot_object(LineEngine& engine, bool events_as_placeholder)
{
    Json snapshot = Json::object();
    for (auto const& row : engine.wiring->snapshot_members())
        snapshot[std::string(row.name)] = events_as_placeholder && row.name == recent_events_member ? events_placeholder() : row.build(engine);
    // Members that are there only sometimes, and the keys the rules add, come last.
    add_game_snapshot_members(engine, snapshot);
    return snapshot;
}

} // namespace

void add_line_snapshot_members(LineWiring& wiring)
{
    wiring.add_snapshot_member(SnapshotPhase::line, "line", line_member);
    wiring.add_snapshot_member(SnapshotPhase::settings, "settings", shown_settings);
    wiring.add_snapshot_member(SnapshotPhase::events, recent_events_member, newest_events);
}

Json build_state_snapshot(LineEngine& engine)
{
    return snapshot_object(engine, false);
}

std::string state_snapshot_text(LineEngine& engine)
{
    auto snapshot = snapshot_object(engine, true);
    // Written as json_dump writes an object, member by member.
    std::string text = "{";
    for (auto const& [key, value] : snapshot.items()) {
        if (text.size() > 1)
            text += ',';
        text += json_dump(Json(key));
        text += ':';
        text += value.is_discarded() ? newest_events_text(engine) : json_dump(value);
    }
    text += '}';
    return text;
}
