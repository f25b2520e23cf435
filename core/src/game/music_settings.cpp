#include "game/music_settings.hpp"

namespace {

Json stored(const Json& settings, const char* key)
{
    if (!settings.is_object())
        return nullptr;
    auto found = settings.find(key);
    return found == settings.end() ? Json(nullptr) : *found;
}

} // namespace

Json default_music_settings()
{
    return Json { { "on", true }, { "vol", 60 }, { "shuffle", true }, { "duck", 25 }, { "ytVol", 60 } };
}

Json read_music_settings(const std::filesystem::path& path)
{
    auto settings = default_music_settings();
    if (auto file = read_json_file(path); file && file->is_object())
        merge_json_object(settings, *file);
    return settings;
}

Json music_setting_or(const Json& settings, const char* key, Json fallback)
{
    auto value = stored(settings, key);
    return value.is_null() ? fallback : value;
}

Json music_status_from(const Json& settings, const Json& files)
{
    auto on = music_setting_or(settings, "on", true);
    bool switched_on = !(on == false || on == 0 || on == "");
    return Json { { "shared", true }, { "playing", switched_on && !files.empty() }, { "on", stored(settings, "on") },
        { "vol", stored(settings, "vol") }, { "duck", music_setting_or(settings, "duck", 25) },
        { "ytVol", music_setting_or(settings, "ytVol", 60) }, { "shuffle", stored(settings, "shuffle") }, { "files", files } };
}
