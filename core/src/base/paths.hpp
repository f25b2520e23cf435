#pragma once
// Installation folders and the two process-wide texts that hang off them.
// Each is made once, on first use, and read without locks afterwards.
#include <filesystem>
#include <string>

struct CorePaths {
    std::filesystem::path base;      // folder of the running executable, "." when unknown
    std::filesystem::path games;     // base/games
    std::filesystem::path data;      // base/data
    std::filesystem::path tts_cache; // data/tts-cache, created on first use
    std::filesystem::path companion; // neighbouring folder found by probing
};

const CorePaths& core_paths();

// Puts the installation in `base` instead of the executable's folder. Only before the
// first core_paths() call: the unit tests use it to run in a private, throw-away root.
void set_core_base(const std::filesystem::path& base);

// Builds the record for an executable living in `base`; creates the cache folder.
CorePaths make_core_paths(const std::filesystem::path& base);

// Start time as "%m%d%H%M", fixed on first call.
const std::string& page_version_stamp();

// The 24 hex digits that let other machines view pages.
const std::string& view_key();

// Reads view_key.txt in `data`, or makes and writes a fresh key.
std::string load_or_create_view_key(const std::filesystem::path& data);
