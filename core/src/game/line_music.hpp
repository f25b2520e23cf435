#pragma once
// The line's shared music store as the game life cycle opens and closes it. The
// store itself (scan, plan, downloads) belongs to the music library.
#include "base/json.hpp"

#include <filesystem>
#include <memory>

struct LineEngine;
struct MusicStore;

// Opens the line music store of the running game in `data_dir` (folder "music",
// served under "/_music", plan "music-plan.json") with its settings file.
void open_line_music_store(LineEngine& engine, const std::filesystem::path& data_dir);
void close_line_music_store(LineEngine& engine);
// The pages' music status; null without a line music store.
Json music_status_json(LineEngine& engine);

// Where the music library plugs in: opening a store, stopping its downloads, and
// the urls of its playable tracks. Until the library is there, no store opens.
std::shared_ptr<MusicStore> music_open_line_store(const std::filesystem::path& folder, const std::string& prefix,
    const std::filesystem::path& plan_file, const std::filesystem::path& tool_folder);
void music_stop_line_store(const std::shared_ptr<MusicStore>& store);
Json music_playable_urls(const std::shared_ptr<MusicStore>& store);
