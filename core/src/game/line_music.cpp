#include "game/line_music.hpp"

#include "base/paths.hpp"
#include "game/music_settings.hpp"
#include "script/line_engine.hpp"

namespace fs = std::filesystem;

std::shared_ptr<MusicStore> music_open_line_store(const fs::path&, const std::string&, const fs::path&, const fs::path&)
{
    // The music library opens the store here once it lands.
    return nullptr;
}

void music_stop_line_store(const std::shared_ptr<MusicStore>&)
{
    // Cancels the store's downloads once the music library lands.
}

Json music_playable_urls(const std::shared_ptr<MusicStore>&)
{
    return Json::array();
}

void open_line_music_store(LineEngine& engine, const fs::path& data_dir)
{
    auto folder = data_dir / "music";
    auto store = music_open_line_store(folder, "/_music", data_dir / "music-plan.json", core_paths().data / "bin");
    if (!store)
        return;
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
