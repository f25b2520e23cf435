#pragma once
// What the game life cycle needs of the library for the line's shared store:
// opening it with a sink that reports to the line thread, stopping it, and the
// addresses of its playable songs.
#include "base/json.hpp"
#include "lines/line.hpp"
#include "music/store.hpp"

#include <filesystem>
#include <memory>
#include <string>

struct LineEngine;

std::shared_ptr<MusicStore> music_open_line_store(const std::filesystem::path& folder, const std::string& prefix,
    const std::filesystem::path& plan_file, const std::filesystem::path& tool_folder, const MusicSettings& settings, MusicSink sink);
void music_stop_line_store(const std::shared_ptr<MusicStore>& store);
Json music_playable_urls(const std::shared_ptr<MusicStore>& store);

// The sink of the line store: each event becomes one job on the line thread.
MusicSink line_music_sink(CommandSender commands);
// A log goes to the line's log under "[Nhạc] "; a change asks for one live.state 400 ms later.
void job_line_music_event(LineEngine& engine, const MusicEvent& event);
