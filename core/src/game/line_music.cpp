#include "game/line_music.hpp"

#include "base/paths.hpp"
#include "game/music_settings.hpp"
#include "game/game_state.hpp"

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
    game_state(engine).music = std::move(music);
    engine.shared->music_folder.set(folder);
}

void close_line_music_store(LineEngine& engine)
{
    auto& slot = game_state(engine).music;
    auto music = std::move(slot);
    slot.reset();
    if (music && music->store)
        music_stop_line_store(music->store);
    engine.shared->music_folder.set(std::nullopt);
}

Json music_status_json(LineEngine& engine)
{
    auto const& music = game_state(engine).music;
    if (!music)
        return nullptr;
    return music_status_from(music->settings, music_playable_urls(music->store));
}
