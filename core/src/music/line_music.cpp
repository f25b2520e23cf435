/*
 * Ties one shared music store to a line engine: it opens and closes the store, turns its events
 * into jobs, and reports its settings and songs as JSON. Store events pass through the sink to
 * job_line_music_event, which either logs them or sets the time of the next state push. The
 * engine's music slot is the shared state: the status functions check that it holds a store before
 * they read it.
 */
#include "music/line_music.hpp"

#include "lines/line_jobs.hpp"
#include "music/open_store.hpp"
#include "music/store_edits.hpp"
#include "script/host_functions.hpp"
#include "script/line_engine.hpp"

namespace fs = std::filesystem;

namespace {

// A stored null counts as missing here, whereas stored_setting passes it through.
Json setting_or(const Json& settings, const char* key, Json fallback)
{
    if (!settings.is_object())
        return fallback;
    auto found = settings.find(key);
    return found == settings.end() || found->is_null() ? fallback : *found;
}

Json stored_setting(const Json& settings, const char* key)
{
    if (!settings.is_object())
        return nullptr;
    auto found = settings.find(key);
    return found == settings.end() ? Json(nullptr) : *found;
}

} // namespace

Json read_music_settings(const fs::path& path)
{
    Json settings = Json { { "on", true }, { "vol", 60 }, { "shuffle", true }, { "duck", 25 }, { "ytVol", 60 } };
    // A file that cannot be read or does not hold an object leaves the defaults whole; a partial
    // one, say only "vol", replaces just that key.
    if (auto stored = read_json_file(path); stored && stored->is_object())
        merge_json_object(settings, *stored);
    return settings;
}

MusicSink line_music_sink(CommandSender commands)
{
    return [commands = std::move(commands)](const MusicEvent& event) {
        // The event is captured by value because the job runs after this call, when the reference
        // may no longer be valid.
        post_line_job(commands, [event](LineEngine& engine) { job_line_music_event(engine, event); });
    };
}

void job_line_music_event(LineEngine& engine, const MusicEvent& event)
{
    if (event.kind == MusicEvent::Kind::log) {
        line_log(engine, "log", "[Nhạc] " + event.text);
        return;
    }
    // Only the first change sets the time, and later ones do not move it: changes at 0, 100 and
    // 300 ms share the push due at 400 ms.
    if (!engine.state_push_due)
        engine.state_push_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
}

void open_line_music_store(LineEngine& engine, const fs::path& game_data, const fs::path& tool_folder)
{
    // Closing first stops the downloads of a store still in the slot before the new one replaces
    // it.
    close_line_music_store(engine);
    auto store = music_open_store({ game_data / "music", "/_music", game_data / "music-plan.json", tool_folder },
        line_music_sink(engine.self));
    auto settings_path = game_data / "music-cfg.json";
    engine.music = LineMusic { read_music_settings(settings_path), settings_path, store };
    engine.shared->music_folder.set(store->dir);
}

void close_line_music_store(LineEngine& engine)
{
    // The slot is emptied before the store is stopped, so the engine no longer offers it
    // meanwhile. A moved-from optional still holds a value, so the reset is needed.
    auto slot = std::move(engine.music);
    engine.music.reset();
    if (slot && slot->store)
        music_stop(*slot->store);
    engine.shared->music_folder.set(std::nullopt);
}

Json music_status_json(LineEngine& engine)
{
    if (!engine.music || !engine.music->store)
        return nullptr;
    auto const& settings = engine.music->settings;
    Json files = Json::array();
    for (auto const& item : music_playable(*engine.music->store)) {
        auto url = item.find("url");
        // A song without an address still takes a place, as null.
        files.push_back(url == item.end() ? Json(nullptr) : *url);
    }
    auto on = setting_or(settings, "on", true);
    // false, 0 and the empty string mean off. A missing or null "on" was already read as true, so
    // with one song "playing" is true although the "on" member reports null.
    bool on_truthy = !(on == false || on == 0 || on == "");
    return Json { { "shared", true }, { "playing", on_truthy && !files.empty() }, { "on", stored_setting(settings, "on") },
        { "vol", stored_setting(settings, "vol") }, { "duck", setting_or(settings, "duck", 25) },
        { "ytVol", setting_or(settings, "ytVol", 60) }, { "shuffle", stored_setting(settings, "shuffle") },
        { "files", std::move(files) } };
}

Json rpc_music_state(LineEngine& engine)
{
    // The same test as in music_status_json, so the status merged below is an object and not null.
    if (!engine.music || !engine.music->store)
        return Json { { "ok", false }, { "error", "Game này dùng kho nhạc riêng" } };
    std::string game;
    if (engine.game)
        if (auto name = engine.game->meta.find("name"); name != engine.game->meta.end())
            game = json_to_text(*name);
    // The scan precedes both merges, so the status and the store's state describe the store as
    // scanned.
    music_scan(*engine.music->store);
    Json answer = Json { { "ok", true }, { "game", game } };
    merge_json_object(answer, music_status_json(engine));
    merge_json_object(answer, music_state(*engine.music->store));
    return answer;
}
