#pragma once
// Opening a store: folders made, plan read leniently, leftovers of downloads
// cleaned from `yt`, one scan, and the download worker started shortly after.
#include "music/store.hpp"

#include <filesystem>
#include <memory>
#include <string>

struct MusicStoreOptions {
    std::filesystem::path dir;
    std::string url_base;
    std::filesystem::path plan_file;
    std::filesystem::path bin_dir;
    MusicSettings settings;
};

std::shared_ptr<MusicStore> music_open_store(const MusicStoreOptions& options, MusicSink sink);

// A store path a script gave, made absolute against `base` (never the working folder).
std::filesystem::path resolve_store_path(const std::filesystem::path& base, const std::string& text);

// Whether a name in `yt` is a leftover of an unfinished download.
bool is_download_leftover(std::string_view name);
