#pragma once
// Turns a store's YouTube items into files, one at a time per store, with yt-dlp.
#include "music/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

// Appends one item, or counts it as already there; a full list takes nothing.
void music_add_yt_item(MusicStore& store, const std::string& id, YtMeta meta, std::uint64_t& added, std::uint64_t& dup);

void music_spawn_worker(std::shared_ptr<MusicStore> store);
void music_worker_start_later(std::shared_ptr<MusicStore> store);
void music_worker_restart_later(std::shared_ptr<MusicStore> store);

// Downloads at most one item, then schedules the next run.
boost::asio::awaitable<void> music_download_worker(std::shared_ptr<MusicStore> store);

// One yt-dlp run for one video; the failure text when it did not leave the song.
boost::asio::awaitable<std::expected<void, std::string>> ytdlp_download(std::shared_ptr<MusicStore> store, std::string id,
    std::shared_ptr<CancelSignal> cancel);

// The "-o" template: the folder of the run (with "%" doubled) and "%(id)s.%(ext)s".
std::string ytdlp_output_template(const std::filesystem::path& folder);

// Applies one piece of yt-dlp's output: a progress line or a META line.
// True when a progress event is due.
bool apply_ytdlp_piece(MusicStore& store, const std::string& id, std::string_view piece);
