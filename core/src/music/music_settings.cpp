#include "music/music_settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {

void take_text(const char* name, std::string& target, bool trim_slashes)
{
    const char* raw = std::getenv(name);
    if (!raw || !*raw)
        return;
    std::string value(raw);
    while (trim_slashes && !value.empty() && value.back() == '/')
        value.pop_back();
    if (!value.empty())
        target = std::move(value);
}

void take_millis(const char* name, std::chrono::milliseconds& target)
{
    const char* raw = std::getenv(name);
    if (!raw)
        return;
    std::string_view text(raw);
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc {} && end == text.data() + text.size() && value > 0 && value <= 86'400'000)
        target = std::chrono::milliseconds(value);
}

MusicSettings read_settings()
{
    MusicSettings settings;
    take_text("FW_YOUTUBE_HOST", settings.youtube_host, true);
    take_text("FW_YOUTUBE_SHORT_HOST", settings.youtube_short_host, true);
    take_text("FW_YOUTUBE_PLAYLIST_HOST", settings.playlist_host, true);
    take_text("FW_YOUTUBE_WATCH_BASE", settings.watch_base, true);
    std::string system_tool = settings.system_ytdlp.string();
    take_text("FW_YTDLP_SYSTEM", system_tool, false);
    settings.system_ytdlp = system_tool;
    take_text("FW_YTDLP_RELEASE_BASE", settings.release_base, true);
    take_millis("FW_MUSIC_FIRST_WORKER_MS", settings.first_worker_delay);
    take_millis("FW_YTDLP_LISTING_MS", settings.listing_limit);
    take_millis("FW_YTDLP_DOWNLOAD_MS", settings.download_limit);
    return settings;
}

} // namespace

const MusicSettings& music_settings()
{
    static const MusicSettings settings = read_settings();
    return settings;
}
