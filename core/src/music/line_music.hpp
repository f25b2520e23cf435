#pragma once
// The line's shared music store: opened by the game life cycle for a game that
// plays the shared music, closed when that game stops. Its events reach the line
// thread as jobs; a change asks for one state broadcast 400 ms later.
#include "base/json.hpp"
#include "lines/line.hpp"
#include "music/store.hpp"

#include <filesystem>
#include <memory>

struct LineEngine;

// Opens `music` and `music-plan.json` in the game data folder with the shared tool
// folder, keeps it in the engine's music slot with the settings of `music-cfg.json`,
// and lets the line's web server serve its folder.
void open_line_music_store(LineEngine& engine, const std::filesystem::path& game_data, const std::filesystem::path& tool_folder);

// Stops the store's downloads, empties the slot and the served folder.
void close_line_music_store(LineEngine& engine);

// The sink of the line store: one job per event.
MusicSink line_music_sink(CommandSender commands);
void job_line_music_event(LineEngine& engine, const MusicEvent& event);

// The music member of the state snapshot; null without a line store.
Json music_status_json(LineEngine& engine);

// What music.state answers: ok, game, the status, then the store's state.
Json rpc_music_state(LineEngine& engine);

// The settings of music-cfg.json over the defaults.
Json read_music_settings(const std::filesystem::path& path);
