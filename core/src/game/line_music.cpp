#include "game/line_music.hpp"

#include "base/paths.hpp"
#include "game/music_settings.hpp"
#include "music/line_store.hpp"
#include "music/store_edits.hpp"
#include "script/line_engine.hpp"

namespace fs = std::filesystem;

void open_line_music_store(LineEngine& engine, const fs::path& data_dir)
{
    close_line_music_store(engine);
    auto folder = data_dir / "music";
    auto store = music_open_line_store(folder, "/_music", data_dir / "music-plan.json", core_paths().data / "bin",
        line_music_sink(engine.self));
    LineMusic music;
    music.settings_path = data_dir / "music-cfg.json";
    music.settings = read_music_settings(music.settings_path);
    music.store = std::move(store);
    engine.music = std::move(music);
    engine.shared->music_folder.set(folder);
}

void close_line_music_store(LineEngine& engine)
{
    auto music = std::move(engine.music);
    engine.music.reset();
    if (music && music->store)
        music_stop_line_store(music->store);
    engine.shared->music_folder.set(std::nullopt);
}

Json music_status_json(LineEngine& engine)
{
    if (!engine.music)
        return nullptr;
    return music_status_from(engine.music->settings, music_playable_urls(engine.music->store));
}

Json rpc_music_state(LineEngine& engine)
{
    if (!engine.music || !engine.music->store)
        return Json { { "ok", false }, { "error", "Game này dùng kho nhạc riêng" } };
    std::string game;
    if (engine.game)
        if (auto name = engine.game->meta.find("name"); name != engine.game->meta.end())
            game = json_to_text(*name);
    music_scan(*engine.music->store);
    Json answer = Json { { "ok", true }, { "game", game } };
    merge_json_object(answer, music_status_json(engine));
    merge_json_object(answer, music_state(*engine.music->store));
    return answer;
}
