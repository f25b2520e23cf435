#pragma once
// The script that finishes an update once this program has ended: it waits for
// this process to be gone, stops what still runs from the installation, copies
// the package over it (never a folder named data), keeps a backup that it puts
// back when the copy fails, moves games the package no longer has aside, and
// starts the program again with "--updated" or "--update-failed".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

struct UpdateScriptValues {
    fs::path package_root;
    fs::path installation;
    std::string exe_name;
    fs::path log;
    int pid = 0;
    // The process's start in clock ticks after boot, so a reused id is told apart.
    std::uint64_t start_ticks = 0;
    fs::path work_dir;
};

std::string_view update_script_text();
// The script's positional arguments, in the order it reads them.
std::vector<std::string> update_script_arguments(const UpdateScriptValues& values);
// Writes update.sh (0700) into the work folder; its path.
std::expected<fs::path, std::string> write_update_script(const fs::path& work_dir);
// Starts `sh script args…` in a session of its own, no child of this program.
std::expected<void, std::string> launch_update_script(const fs::path& script, const UpdateScriptValues& values);
