/*
 * Supplies the defaults of the shared store's settings, reads the stored ones over them and shapes
 * both settings and track urls into the status for the pages.
 */
#include "game/music_settings.hpp"

#include "base/json.hpp"
#include "base/stored_json.hpp"
#include "game/game_file_reads.hpp"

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
    // The first music.set would write the defaults over a damaged file: it is kept first.
    return stored_json_object(read_game_json_file(path), default_music_settings(), path, "[Nhạc]");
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
    // Unlike music_setting_or, a missing key gives null here instead of a default.
    auto stored = [&](const char* key) { return settings.is_object() && settings.contains(key) ? settings[key] : Json(); };
    Json list = files.is_array() ? files : Json::array();
    Json status = Json::object();
    reserve_json_members(status, 8);
    status["shared"] = true;
    // A missing `on` counts as on here, though the `on` member below then stays null. With `on`
    // true and no files, playing is still false.
    status["playing"] = json_truthy(music_setting_or(settings, "on", true)) && !list.empty();
    status["on"] = stored("on");
    status["vol"] = stored("vol");
    status["duck"] = music_setting_or(settings, "duck", 25);
    status["ytVol"] = music_setting_or(settings, "ytVol", 60);
    status["shuffle"] = stored("shuffle");
    // Anything but an array has become an empty list, so `files` is an array in every status.
    status["files"] = std::move(list);
    return status;
}
