#pragma once
// The installation root (the folder with the core program and games/) and the
// data folder under it; every part of the program finds its files here.
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

// The root set_app_root gave; else FERNWICK_DIR when set, otherwise the nearest folder
// that looks like an installation, found on first use and kept for the process.
fs::path resolve_app_root();
// Makes `root` the installation root from now on. The program keeps the one it finds;
// the tests give each of theirs a root of its own, whatever ran before it.
void set_app_root(fs::path root);
// The search of resolve_app_root for a given executable folder, without the environment.
fs::path find_app_root(const fs::path& executable_folder);
bool is_app_root(const fs::path& folder);
fs::path data_dir();

std::optional<fs::path> own_executable_path();
