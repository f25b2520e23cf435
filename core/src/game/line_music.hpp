#pragma once
// The line's shared music store as the game life cycle opens and closes it. The
// store itself (scan, plan, downloads) belongs to the music library.
#include "base/json.hpp"

#include <filesystem>

struct LineEngine;

// Opens the line music store of the running game in `data_dir` (folder "music",
// served under "/_music", plan "music-plan.json") with its settings file.
void open_line_music_store(LineEngine& engine, const std::filesystem::path& data_dir);
void close_line_music_store(LineEngine& engine);
// The pages' music status; null without a line music store.
Json music_status_json(LineEngine& engine);
// What music.state answers: ok, game, the status, then the store's items, tool and folder.
Json rpc_music_state(LineEngine& engine);
