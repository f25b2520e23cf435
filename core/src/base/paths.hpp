#pragma once
// Installation folders and the two process-wide texts that hang off them.
// Each is made once, on first use, and read without locks afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct CorePaths {
    std::filesystem::path base;      // folder of the running executable, "." when unknown
    std::filesystem::path games;     // base/games
    std::filesystem::path data;      // base/data
    std::filesystem::path tts_cache; // data/tts-cache, created on first use
    std::filesystem::path companion; // neighbouring folder found by probing
};

// The installation root is fixed once, before anything reads core_paths(): the
// program passes the folder of its own executable (".") when it cannot tell; the unit
// tests pass a private, throw-away folder.
void set_core_root(const std::filesystem::path& base);
const CorePaths& core_paths();

// Builds the record for an executable living in `base`; creates the cache folder.
CorePaths make_core_paths(const std::filesystem::path& base);

// Start time as "%m%d%H%M", fixed on first call.
const std::string& page_version_stamp();

// The public host name that resolves to 127.0.0.1, named in the LIVE Studio link and
// accepted as this machine: FW_LOOPBACK_ALIAS_HOST, else fernwick.localtest.me.
const std::string& loopback_alias_host();

// The 24 hex digits that let other machines view pages.
const std::string& view_key();

// Reads view_key.txt in `data`, or makes and writes a fresh key.
std::string load_or_create_view_key(const std::filesystem::path& data);

// The folder of the installed game `id`: games/<id>, else data/catalog/<id> when only
// that exists. Nothing for an id that could leave the folder.
std::optional<std::filesystem::path> game_folder_path(std::string_view id);
