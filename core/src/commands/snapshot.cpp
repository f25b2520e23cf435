#include "commands/snapshot.hpp"

#include "commands/commands_wiring.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_tables.hpp"
#include "script/line_wiring.hpp"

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

Json newest_events(LineEngine& engine)
{
    auto const& recent = game_state(engine).recent_events;
    Json newest = Json::array();
    if (recent.is_array())
        for (std::size_t i = 0; i < recent.size() && i < snapshot_recent_events; ++i)
            newest.push_back(recent[i]);
    return newest;
}

} // namespace

void add_line_snapshot_members(LineWiring& wiring)
{
    wiring.add_snapshot_member(SnapshotPhase::line, "line", line_member);
    wiring.add_snapshot_member(SnapshotPhase::settings, "settings", shown_settings);
    wiring.add_snapshot_member(SnapshotPhase::events, "recentEvents", newest_events);
}

Json build_state_snapshot(LineEngine& engine)
{
    Json snapshot = Json::object();
    for (auto const& row : engine.wiring->snapshot_members())
        snapshot[std::string(row.name)] = row.build(engine);
    // Members that are there only sometimes, and the keys the rules add, come last.
    add_game_snapshot_members(engine, snapshot);
    return snapshot;
}
