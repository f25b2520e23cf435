#pragma once
// The settings of a line's shared music store (music-cfg.json) and the music status
// that the pages get with every state.
#include "base/json.hpp"

#include <filesystem>

Json default_music_settings();
// music-cfg.json over the defaults.
Json read_music_settings(const std::filesystem::path& path);
// The stored value when present and not null, else `fallback`.
Json music_setting_or(const Json& settings, const char* key, Json fallback);
// {shared, playing, on, vol, duck, ytVol, shuffle, files}; `files` the urls of the playable tracks.
Json music_status_from(const Json& settings, const Json& files);
