/*
 * Lays the configured values over the defaults written in MusicSettings. read_music_settings
 * builds a fresh copy, while music_settings hands out the one kept in the engine by reference, so
 * a change made through it is seen by later readers of that engine.
 */
#include "music/music_settings.hpp"

#include "base/settings.hpp"
#include "lines/line_engine.hpp"

namespace {

// An unset value keeps the default, and so does one that trimming empties: "///" changes nothing,
// "host//" becomes "host". Slashes go because paths such as ytdlp_release_path bring their own
// leading one.
void take_text(std::string_view name, std::string& target, bool trim_slashes)
{
    auto value = text_setting(name);
    if (!value)
        return;
    while (trim_slashes && !value->empty() && value->back() == '/')
        value->pop_back();
    if (!value->empty())
        target = std::move(*value);
}

} // namespace

MusicSettings read_music_settings()
{
    MusicSettings settings;
    take_text("FW_YOUTUBE_HOST", settings.youtube_host, true);
    take_text("FW_YOUTUBE_SHORT_HOST", settings.youtube_short_host, true);
    take_text("FW_YOUTUBE_PLAYLIST_HOST", settings.playlist_host, true);
    take_text("FW_YOUTUBE_WATCH_BASE", settings.watch_base, true);
    if (auto system_tool = text_setting("FW_YTDLP_SYSTEM"))
        settings.system_ytdlp = *system_tool;
    take_text("FW_YTDLP_RELEASE_BASE", settings.release_base, true);
    settings.first_worker_delay = millis_setting("FW_MUSIC_FIRST_WORKER_MS", settings.first_worker_delay);
    settings.listing_limit = millis_setting("FW_YTDLP_LISTING_MS", settings.listing_limit);
    settings.download_limit = millis_setting("FW_YTDLP_DOWNLOAD_MS", settings.download_limit, std::chrono::hours(24));
    return settings;
}

MusicSettings& music_settings(LineEngine& engine)
{
    return engine.part<MusicSettings>();
}

const MusicSettings& music_settings(const LineEngine& engine)
{
    return engine.part<MusicSettings>();
}
