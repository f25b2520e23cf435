#pragma once
// What the rest of the core asks of an open store: its items as the pages list
// them, and the edits. Every edit that touches the plan ends with a plan save.
#include "base/json.hpp"
#include "music/store.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

std::vector<std::string> music_keys(MusicStore& store);
Json music_entries(MusicStore& store);
Json music_playable(MusicStore& store);
Json music_state(MusicStore& store);

void music_set_order(MusicStore& store, const std::vector<std::string>& keys);
void music_toggle(MusicStore& store, const std::string& key, bool on);
std::expected<void, std::string> music_remove(MusicStore& store, const std::string& key);
void music_retry(MusicStore& store, const std::string& key);

// True when written, false when a file of that name and size was already there.
std::expected<bool, std::string> music_add_data(MusicStore& store, const std::string& name, std::string_view bytes);

// The number of files copied into the store folder.
std::uint64_t music_add_files(MusicStore& store, const std::vector<std::string>& paths);

// "yt:" and the rest: the key without its first three bytes, "" when that is no whole text.
std::string youtube_key_id(const std::string& key);
