#pragma once
// The installation root (the folder with the core program and games/) and the
// data folder under it. Computed once; every part of the program finds its files here.
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

// FERNWICK_DIR when set; otherwise the nearest folder that looks like an installation.
const fs::path& resolve_app_root();
// The search of resolve_app_root for a given executable folder, without the environment.
fs::path find_app_root(const fs::path& executable_folder);
bool is_app_root(const fs::path& folder);
fs::path data_dir();

std::optional<fs::path> own_executable_path();
