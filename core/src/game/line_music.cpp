/*
 * Ties the line's shared music store to the game that is open and answers the pages' questions
 * about it. Opening puts settings, path and store into the line's music state, and closing takes
 * them out again. Both readers look at that same slot, so an empty slot means no shared store.
 */
#include "game/line_music.hpp"

#include "base/paths.hpp"
#include "game/music_settings.hpp"
#include "music/line_store.hpp"
#include "music/music_settings.hpp"
#include "music/store_edits.hpp"
#include "game/game_state.hpp"
#include "music/music_state.hpp"

namespace fs = std::filesystem;

void open_line_music_store(LineEngine& engine, const fs::path& data_dir)
{
    // A store still open is stopped and its slot emptied before the new one is built.
    close_line_music_store(engine);
    auto folder = data_dir / "music";
    auto store = music_open_line_store(folder, "/_music", data_dir / "music-plan.json", core_paths().data / "bin",
        music_settings(engine), line_music_sink(engine.self));
    LineMusic music;
    music.settings_path = data_dir / "music-cfg.json";
    music.settings = read_music_settings(music.settings_path);
    music.store = std::move(store);
    music_line_state(engine).line = std::move(music);
    // Set last, once the store is in the line state.
    engine.shared->music_folder.set(folder);
}

void close_line_music_store(LineEngine& engine)
{
    auto& slot = music_line_state(engine).line;
    // Taken out of the slot first, so the line state no longer shows the store while it is being
    // stopped.
    auto music = std::move(slot);
    slot.reset();
    if (music && music->store)
        music_stop_line_store(music->store);
    engine.shared->music_folder.set(std::nullopt);
}

Json music_status_json(LineEngine& engine)
{
    auto const& music = music_line_state(engine).line;
    if (!music)
        return nullptr;
    return music_status_from(music->settings, music_playable_urls(music->store));
}

Json rpc_music_state(LineEngine& engine)
{
    auto const& music = music_line_state(engine).line;
    if (!music || !music->store)
        return Json { { "ok", false }, { "error", "Game này dùng kho nhạc riêng" } };
    auto store = music->store;
    std::string game;
    if (auto const& running = game_state(engine).game)
        if (auto name = running->meta.find("name"); name != running->meta.end())
            game = json_to_text(*name);
    // The scan comes before both merges, so the status and the store's items describe the files
    // just found.
    music_scan(*store);
    Json answer = Json { { "ok", true }, { "game", game } };
    merge_json_object(answer, music_status_json(engine));
    merge_json_object(answer, music_state(*store));
    return answer;
}
