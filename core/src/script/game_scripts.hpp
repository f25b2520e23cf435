#pragma once
// The script files of the installed games, shared by every line: game folder
// name -> files, each named "./" and its file name. Lines read it at each load,
// so a changed entry is what the next reload sees.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct GameScriptFile {
    std::string name;  // "./rules.js"
    std::string bytes; // as stored on disk
};

void set_game_scripts(const std::string& folder, std::vector<GameScriptFile> files);
std::optional<std::vector<GameScriptFile>> game_scripts(const std::string& folder);

// Takes the .js files lying directly in `game_dir` into the store under the folder's
// own name. Gives false when the folder cannot be listed.
bool store_game_scripts_from(const std::filesystem::path& game_dir);
