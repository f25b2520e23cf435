#include "game/music_settings.hpp"

#include "base/damaged_file.hpp"
#include "base/json.hpp"
#include "game/game_file_reads.hpp"

#include <system_error>

Json default_music_settings()
{
    Json settings = Json::object();
    settings["on"] = true;
    settings["vol"] = 60;
    settings["shuffle"] = true;
    settings["duck"] = 25;
    settings["ytVol"] = 60;
    return settings;
}

Json read_music_settings(const std::filesystem::path& path)
{
    auto settings = default_music_settings();
    std::error_code ec;
    // Missing, or something else than a file (a fifo, a folder): the defaults, nothing to keep.
    if (!std::filesystem::is_regular_file(path, ec))
        return settings;
    if (auto file = read_game_json_file(path); file && file->is_object()) {
        merge_json_object(settings, *file);
        return settings;
    }
    // The first music.set would write the defaults over it; the helper logs the copy,
    // or that none could be made, and the line goes on with the defaults either way.
    keep_damaged_file(path, "[Nhạc]");
    return settings;
}

Json music_setting_or(const Json& settings, const char* key, Json fallback)
{
    if (settings.is_object())
        if (auto found = settings.find(key); found != settings.end() && !found->is_null())
            return *found;
    return fallback;
}

Json music_status_from(const Json& settings, const Json& files)
{
    auto stored = [&](const char* key) { return settings.is_object() && settings.contains(key) ? settings[key] : Json(); };
    Json list = files.is_array() ? files : Json::array();
    Json status = Json::object();
    reserve_json_members(status, 8);
    status["shared"] = true;
    status["playing"] = json_truthy(music_setting_or(settings, "on", true)) && !list.empty();
    status["on"] = stored("on");
    status["vol"] = stored("vol");
    status["duck"] = music_setting_or(settings, "duck", 25);
    status["ytVol"] = music_setting_or(settings, "ytVol", 60);
    status["shuffle"] = stored("shuffle");
    status["files"] = std::move(list);
    return status;
}
