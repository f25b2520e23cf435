#include "commands/snapshot.hpp"

#include "game/lifecycle.hpp"
#include "game/line_music.hpp"
#include "script/line_engine.hpp"
#include "script/script_calls.hpp"

namespace {

Json setting_copy(const LineEngine& engine, const char* key)
{
    auto found = engine.settings.find(key);
    return found == engine.settings.end() ? Json(nullptr) : *found;
}

// The TikTok status of a line that has never connected; the live session keeps its own later.
Json idle_tiktok_status()
{
    Json status = Json::object();
    status["connected"] = false;
    status["connecting"] = false;
    status["username"] = "";
    status["roomId"] = nullptr;
    status["viewerCount"] = 0;
    status["lastError"] = nullptr;
    return status;
}

// The speech status while nothing is being synthesised.
Json idle_speech_status(const LineEngine& engine)
{
    Json status = Json::object();
    status["ready"] = true;
    status["status"] = "ready";
    auto voice = setting_copy(engine, "ttsVoice");
    status["voice"] = json_truthy(voice) ? voice : Json("vi");
    status["voices"] = Json::array();
    status["queued"] = 0;
    return status;
}

Json shown_settings(const LineEngine& engine)
{
    Json settings = Json::object();
    settings["ttsEnabled"] = setting_copy(engine, "ttsEnabled");
    auto engine_name = json_to_text(setting_copy(engine, "ttsEngine"));
    settings["ttsEngine"] = engine_name == "vieneu" || engine_name == "omni" ? engine_name : std::string("google");
    settings["ttsVoice"] = setting_copy(engine, "ttsVoice");
    settings["autoSim"] = setting_copy(engine, "autoSim");
    settings["output"] = setting_copy(engine, "output");
    settings["commentLimitSec"] = setting_copy(engine, "commentLimitSec");
    settings["commentLimitGifterSec"] = setting_copy(engine, "commentLimitGifterSec");
    return settings;
}

Json prepared_game(const LineEngine& engine)
{
    if (game_mode(engine) != GameMode::prepared)
        return nullptr;
    Json prep = Json::object();
    prep["id"] = engine.game->id;
    return prep;
}

// The game's own values, without the built-in voice ones; nothing when only those exist.
std::optional<Json> shown_config(const LineEngine& engine)
{
    bool own = false;
    for (auto const& item : engine.game->schema)
        if (item.is_object() && !json_to_text(item.value("key", Json())).starts_with("voice."))
            own = true;
    if (!own)
        return std::nullopt;
    Json cfg = Json::object();
    for (auto const& [key, value] : engine.game->cfg.items())
        if (!key.starts_with("voice."))
            cfg[key] = value;
    return cfg;
}

void add_game_members(LineEngine& engine, Json& snapshot)
{
    if (!engine.game)
        return;
    Json args = Json::array();
    args.push_back(std::string(1, '\0') + "state");
    auto shown = call_rules_hook(engine, "publicState", args);
    // The hook may have closed the game.
    if (!engine.game)
        return;
    if (auto cfg = shown_config(engine))
        snapshot["cfg"] = std::move(*cfg);
    if (shown && shown->is_object())
        merge_json_object(snapshot, *shown);
}

} // namespace

Json build_state_snapshot(LineEngine& engine)
{
    // The live session and the key files fill their members as
    // they arrive; until then each member holds what a line without them shows.
    Json snapshot = Json::object();
    snapshot["line"] = Json::object();
    snapshot["line"]["id"] = engine.id;
    snapshot["line"]["port"] = engine.port;
    snapshot["game"] = running_game_summary(engine);
    snapshot["prep"] = prepared_game(engine);
    snapshot["tiktok"] = idle_tiktok_status();
    snapshot["hasEulerKey"] = false;
    snapshot["ttMode"] = "auto";
    snapshot["realViewers"] = 0;
    snapshot["ttsStrict"] = false;
    snapshot["tts"] = idle_speech_status(engine);
    snapshot["settings"] = shown_settings(engine);
    snapshot["board"] = engine.board.top_json(snapshot_board_size);
    snapshot["recentEvents"] = Json::array();
    if (auto music = music_status_json(engine); !music.is_null())
        snapshot["music"] = std::move(music);
    add_game_members(engine, snapshot);
    return snapshot;
}
