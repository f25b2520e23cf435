/*
 * Keeps one process-wide map from folder name to script files, guarded by a mutex. Reading a
 * folder from disk happens without the lock, and the finished list then replaces the old entry in
 * one step, so a reader gets either the old list or the new one, never a mixture.
 */
#include "script/game_scripts.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// A rules file is a few hundred kilobytes at most; anything far larger is not a script.
inline constexpr std::uintmax_t largest_script = 16 * 1024 * 1024;

struct Store {
    std::mutex lock;
    std::map<std::string, std::vector<GameScriptFile>> games;
};

Store& store()
{
    // Built at the first call; the language makes that initialization happen once even when
    // several threads arrive together.
    static Store instance;
    return instance;
}

} // namespace

void set_game_scripts(const std::string& folder, std::vector<GameScriptFile> files)
{
    std::lock_guard guard(store().lock);
    store().games[folder] = std::move(files);
}

std::optional<std::vector<GameScriptFile>> game_scripts(const std::string& folder)
{
    std::lock_guard guard(store().lock);
    auto found = store().games.find(folder);
    if (found == store().games.end())
        return std::nullopt;
    // The copy is made while the guard still holds the lock, so the caller's list is unaffected by
    // later replacements.
    return found->second;
}

bool store_game_scripts_from(const fs::path& game_dir)
{
    std::error_code ec;
    fs::directory_iterator listing(game_dir, ec);
    if (ec)
        return false;
    std::vector<GameScriptFile> files;
    for (auto const& entry : listing) {
        std::error_code ignored;
        if (!entry.is_regular_file(ignored) || entry.path().extension() != ".js")
            continue;
        // On failure file_size gives the largest uintmax_t, so this test also drops a file whose
        // size cannot be read.
        if (entry.file_size(ignored) > largest_script)
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        if (!file)
            continue;
        std::string bytes { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
        files.push_back({ "./" + entry.path().filename().string(), std::move(bytes) });
    }
    // A folder without scripts stores an empty list, which game_scripts tells apart from a folder
    // that was never stored.
    set_game_scripts(game_dir.filename().string(), std::move(files));
    return true;
}
