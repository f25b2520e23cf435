#include "commands/snapshot.hpp"

#include "game/line_music.hpp"
#include "script/line_engine.hpp"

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

} // namespace

Json build_state_snapshot(LineEngine& engine)
{
    // Games, the live session, the coin board and the key files fill their members as
    // they arrive; until then each member holds what a line without them shows.
    Json snapshot = Json::object();
    snapshot["line"] = Json::object();
    snapshot["line"]["id"] = engine.id;
    snapshot["line"]["port"] = engine.port;
    snapshot["game"] = nullptr;
    snapshot["prep"] = nullptr;
    snapshot["tiktok"] = idle_tiktok_status();
    snapshot["hasEulerKey"] = false;
    snapshot["ttMode"] = "auto";
    snapshot["realViewers"] = 0;
    snapshot["ttsStrict"] = false;
    snapshot["tts"] = idle_speech_status(engine);
    snapshot["settings"] = shown_settings(engine);
    snapshot["board"] = Json::array();
    snapshot["recentEvents"] = Json::array();
    if (auto music = music_status_json(engine); !music.is_null())
        snapshot["music"] = std::move(music);
    return snapshot;
}
