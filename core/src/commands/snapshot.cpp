#include "commands/snapshot.hpp"

#include "base/json.hpp"
#include "commands/commands_wiring.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_tables.hpp"
#include "script/line_wiring.hpp"

#include <string_view>
#include <utility>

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
    reserve_json_members(settings, 7);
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
    auto const& recent = game_state(engine).recent_events.list();
    Json newest = Json::array();
    for (std::size_t i = 0; i < recent.size() && i < snapshot_recent_events; ++i)
        newest.push_back(recent[i]);
    return newest;
}

// The newest events from the texts kept with them, without the copy that the snapshot
// object would make of them.
void append_newest_events_text(std::string& text, LineEngine& engine)
{
    auto const& recent = game_state(engine).recent_events;
    text += '[';
    for (std::size_t i = 0; i < recent.size() && i < snapshot_recent_events; ++i) {
        if (i > 0)
            text += ',';
        text += recent.text_of(i);
    }
    text += ']';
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
    // The rows, and the few members that the game adds after them.
    reserve_json_members(snapshot, engine.wiring->snapshot_members().size() + 4);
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

void append_state_snapshot_text(std::string& out, LineEngine& engine)
{
    auto snapshot = snapshot_object(engine, true);
    // Written as json_dump writes an object, member by member.
    out += '{';
    bool first = true;
    for (auto const& [key, value] : snapshot.get_ref<const Json::object_t&>()) {
        if (!std::exchange(first, false))
            out += ',';
        json_append_string(out, key);
        out += ':';
        if (value.is_discarded())
            append_newest_events_text(out, engine);
        else
            json_append(out, value);
    }
    out += '}';
}
