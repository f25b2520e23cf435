/*
 * Builds a JSON object from game folder names to local picture addresses. The games folder is
 * scanned before the catalog and a name already present is skipped, so a game's own picture wins
 * over the catalog's.
 */
#include "windows/game_thumbs.hpp"

#include "base/ascii_text.hpp"
#include "base/paths.hpp"
#include "windows/shared_state.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <system_error>

namespace {

// In order of preference: the first one that exists is used.
constexpr std::array thumb_files { "thumb.jpg", "thumb.png", "thumb.webp" };

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whole seconds since 1970; 0 when unreadable or not after 1970-01-01 00:00:01.
std::int64_t modified_seconds(const fs::path& file)
{
    std::error_code error;
    auto time = fs::last_write_time(file, error);
    if (error)
        return 0;
    auto system = std::chrono::file_clock::to_sys(time);
    // The cast drops fractions, so times within the first second also give 0.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    return seconds >= 1 ? seconds : 0;
}

void add_folder(Json& thumbs, const fs::path& folder, std::uint16_t port)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A folder that is missing or unreadable adds nothing and is no error.
    if (error)
        return;
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            return;
        std::string name = entries->path().filename().string();
        // The name goes into the address unescaped, which works because is_safe_name admits only
        // ASCII letters, digits, '-' and '_'.
        if (!is_safe_name(name) || starts_with_ascii_folded(name, "quill-") || thumbs.contains(name))
            continue;
        for (const char* candidate : thumb_files) {
            fs::path picture = entries->path() / candidate;
            // A plain file among the entries fails this check too, as nothing can lie beneath it.
            std::error_code kind_error;
            if (!fs::is_regular_file(picture, kind_error))
                continue;
            auto stamp = modified_seconds(picture);
            // The stamp changes the address when the picture changes, so a cached older one is not
            // shown. A time of 0 leaves `?v=` out.
            thumbs[name] = stamp ? fmt::format("http://127.0.0.1:{}/thumb/{}?v={}", port, name, stamp)
                                 : fmt::format("http://127.0.0.1:{}/thumb/{}", port, name);
            break;
        }
    }
}

}

bool is_safe_name(std::string_view name)
{
    // The loop below would accept an empty name.
    if (name.empty())
        return false;
    for (char c : name)
        if (!is_ascii_alnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

Json game_thumbs_in(const fs::path& games, const fs::path& catalog, std::uint16_t port)
{
    Json thumbs = Json::object();
    add_folder(thumbs, games, port);
    add_folder(thumbs, catalog, port);
    return thumbs;
}

Json game_thumbs()
{
    return game_thumbs_in(resolve_app_root() / "games", data_dir() / "catalog", preview_port());
}
