#pragma once
// Where the music library finds YouTube and yt-dlp, and how long it waits. Tests
// point them at local fakes and shorten the waits; the defaults are for real use.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

struct MusicSettings {
    std::string youtube_host = "youtube.com";         // main web host: watch, shorts, embed, live
    std::string youtube_short_host = "youtu.be";      // short links
    std::string playlist_host = "www.youtube.com";    // playlist pages that a listing reads
    std::string watch_base = "https://www.youtube.com"; // scheme and host of watch addresses
    std::filesystem::path system_ytdlp = "/usr/bin/yt-dlp";
    // Where the tool may be fetched from; the release path and its digest list hang off it.
    std::string release_base = "https://github.com";
    std::chrono::milliseconds fetch_limit { 300'000 };
    std::size_t tool_size_limit = 64u * 1024 * 1024;
    std::chrono::milliseconds first_worker_delay { 1'500 };
    std::chrono::milliseconds listing_limit { 120'000 };
    std::chrono::milliseconds download_limit { 1'800'000 };
    std::size_t listing_output_limit = 32u * 1024 * 1024;
    std::size_t error_tail_limit = 64u * 1024;
};

// The defaults with FW_YOUTUBE_HOST, FW_YOUTUBE_SHORT_HOST, FW_YOUTUBE_PLAYLIST_HOST,
// FW_YOUTUBE_WATCH_BASE, FW_YTDLP_SYSTEM, FW_YTDLP_RELEASE_BASE, FW_MUSIC_FIRST_WORKER_MS,
// FW_YTDLP_LISTING_MS and FW_YTDLP_DOWNLOAD_MS laid over them when set.
MusicSettings read_music_settings();

struct LineEngine;
// The values the line was started with, which its stores are opened with; the
// defaults for an engine that was given none.
MusicSettings& music_settings(LineEngine& engine);
const MusicSettings& music_settings(const LineEngine& engine);

// The release path of the Linux build and the digest list published beside it.
inline constexpr const char* ytdlp_release_path = "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp";
inline constexpr const char* ytdlp_digest_path = "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS";
